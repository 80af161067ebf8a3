// A flash through the Windows storage backend, with PowerShell and diskpart answered as a machine
// with one SD card reader answers them, and the card in that reader swapped for another of the
// same size at each step after the verify: same disk number, same reader ids, same size.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/flashing/flash_job.h"
#include "core/storage/windows_storage_backend.h"
#include "support/fake_block_device.h"
#include "support/fake_disk_drives.h"
#include "support/hashed_image_file.h"
#include "support/memory_image_reader.h"
#include "support/recording_event_sink.h"
#include "support/scripted_command_runner.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCardSize = 64ull * 1024 * 1024;  // the fake disk's default capacity
constexpr std::uint32_t kDisk = 4;
const fs::path kRawPath = "\\\\.\\PhysicalDrive4";

// Each script of the backend by what it does, for the order the test reads back.
std::string step_of(const std::string& script) {
  const std::pair<const char*, const char*> steps[] = {
      {"Get-Disk |", "list disks"},
      {"SystemDrive", "find the system disk"},
      {"\nclean\n", "clean"},
      {"Add-PartitionAccessPath", "give a letter"},
      {"Remove-PartitionAccessPath", "remove the letters"},
      {"Get-Partition -DiskNumber", "list partitions"},
      {"rescan", "rescan"},
  };
  for (const auto& [marker, step] : steps) {
    if (script.find(marker) != std::string::npos)
      return step;
  }
  return "unknown: " + script;
}

class OneReaderMachine final : public CommandRunner {
 public:
  explicit OneReaderMachine(fs::path volume) : volume_(std::move(volume)) {}

  std::vector<std::string> steps;
  std::function<void(const std::string& step)> on_step;

  Result<CommandOutput> run(const CommandSpec& spec) override {
    const std::string step =
        step_of(spec.standard_input ? *spec.standard_input : spec.arguments.back());
    steps.push_back(step);
    if (on_step)
      on_step(step);
    return CommandOutput{0, reply_to(step), ""};
  }

 private:
  std::string reply_to(const std::string& step) const {
    if (step == "list disks")
      return R"({"Number":4,"FriendlyName":"SD Card","Size":)" + std::to_string(kCardSize) +
             R"(,"BusType":"SD","UniqueId":"SD\\READER-1"})";
    if (step == "find the system disk")
      return "0";
    if (step == "list partitions")
      return R"({"PartitionNumber":1,"FileSystem":"FAT32"})";
    if (step == "give a letter")
      return volume_.string();
    return "";
  }

  fs::path volume_;
};

// The card's raw disk is the fake disk; every other path (wifi.txt) is a real file.
class MachineOpener final : public DeviceOpener {
 public:
  explicit MachineOpener(testing::FakeDisk& disk) : disk_(disk) {}
  IoResult<std::unique_ptr<BlockDevice>> open(const fs::path& path, DeviceAccess access) override {
    if (path == kRawPath)
      return disk_.opener().open(disk_.path(), access);
    return files_->open(path, access);
  }

 private:
  testing::FakeDisk& disk_;
  std::unique_ptr<DeviceOpener> files_ = make_system_device_opener();
};

class GrantedLocks final : public NamedLocks {
 public:
  Result<std::unique_ptr<CardLock>> try_lock(const std::string&) override {
    return std::make_unique<CardLock>();
  }
};

class NoRunningProcess final : public RunningProcess {
 public:
  Result<fs::path> executable_path() override { return fs::path("varnok-flasher.exe"); }
  std::vector<std::string> arguments() override { return {}; }
  Status start_elevated(const fs::path&, const std::vector<std::string>&) override { return {}; }
};

class WindowsCardSwapTest : public ::testing::Test {
 protected:
  WindowsCardSwapTest() {
    fs::create_directories(volume_);
    image_ = testing::write_hashed_image(folder_, testing::patterned_bytes(2 * 1024 * 1024, 7));
    drives_.set(kDisk, MediumReport::counted(3));
  }
  ~WindowsCardSwapTest() override { fs::remove_all(folder_); }

  void swap_card() { drives_.set(kDisk, MediumReport::counted(4)); }

  Result<StartFlashResult> flash() {
    const FlashJobServices services{
        backend_, opener_, events_,
        shared_,  memo_,   [](std::string_view) { return std::optional<std::string>(); }};
    return run_flash_job({image_.string(), "PhysicalDrive4", "HomeNet", "correct horse battery",
                          std::nullopt, std::nullopt},
                         services);
  }
  bool ran(const std::string& step) const {
    return std::find(machine_.steps.begin(), machine_.steps.end(), step) != machine_.steps.end();
  }

  const fs::path folder_ =
      fs::temp_directory_path() / ("varnok-card-swap-" + std::to_string(std::random_device{}()));
  const fs::path volume_ = folder_ / "volume";
  fs::path image_;
  OneReaderMachine machine_{volume_};
  testing::FakeDisk disk_;
  MachineOpener opener_{disk_};
  testing::FakeDiskDrives drives_;
  testing::RecordingSleeper sleeper_;
  NoRunningProcess process_;
  GrantedLocks locks_;
  WindowsStorageBackend backend_{machine_, sleeper_, process_, locks_, drives_};
  testing::RecordingEventSink events_;
  SharedState shared_;
  ChecksumMemo memo_;
};

// Past the verify every step goes by disk number; another card in the reader by then is refused
// before wifi.txt, which carries the Wi-Fi password, reaches it, and keeps its letters.
TEST_F(WindowsCardSwapTest, AnotherCardInTheReaderAfterTheVerifyNeverGetsWifiTxt) {
  struct Case {
    const char* name;
    const char* swapped_at;  // the step during which the card is swapped; none: no swap
    const char* last_step;   // the last step that may still run
  };
  const Case cases[] = {
      {"the same card throughout", nullptr, "rescan"},
      {"swapped as the verified card is rescanned", "rescan", "rescan"},
      {"swapped during the partition search", "list partitions", "list partitions"},
      {"swapped while the letter was given", "give a letter", "give a letter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.steps.clear();
    fs::remove(volume_ / "wifi.txt");
    drives_.set(kDisk, MediumReport::counted(3));
    machine_.on_step = [this, &c](const std::string& step) {
      // The rescan inside the clean script is before the write; the swap comes after the verify.
      if (c.swapped_at != nullptr && step == c.swapped_at && ran("clean"))
        swap_card();
    };
    const Result<StartFlashResult> result = flash();
    if (c.swapped_at == nullptr) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(fs::exists(volume_ / "wifi.txt"));
      EXPECT_TRUE(ran("remove the letters"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "Invalid input: The SD card PhysicalDrive4 changed since it was listed; select it "
                "again.");
      EXPECT_FALSE(fs::exists(volume_ / "wifi.txt")) << "the password reached another card";
      EXPECT_FALSE(ran("remove the letters")) << "another card's letters were taken";
    }
    EXPECT_EQ(machine_.steps.back(), c.last_step);
  }
}

}  // namespace
}  // namespace varnok
