// Flashes a real block device: a loop device over a file, made with losetup. Needs root and a
// kernel that hands out loop devices; elsewhere the test is skipped and says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/flashing/write_and_verify.h"
#include "core/storage/raw_disk.h"
#include "support/fake_block_device.h"
#include "support/memory_image_reader.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::MemoryImage;
using testing::patterned_bytes;

// The status is the wait status from pclose and not a plain exit code, so callers should compare
// it only with 0. It is -1 when popen fails.
struct CommandResult {
  int status;
  std::string output;
};

// Standard error is folded into the output, so that a failed command can explain itself in the
// skip message. Trailing newlines are cut because the output of losetup is used as a device path.
CommandResult run_shell(const std::string& command) {
  CommandResult result{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return result;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    result.output += buffer;
  result.status = ::pclose(pipe);
  while (!result.output.empty() && result.output.back() == '\n')
    result.output.pop_back();
  return result;
}

// The caller keeps the length inside the file: 20 MiB + 3 and one sector, out of a 64 MiB backing
// file.
Bytes read_file(const std::filesystem::path& path, std::size_t length) {
  Bytes bytes(length);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  return bytes;
}

// A loop device over a scratch file, detached and removed again at the end of the test.
class LoopDevice {
 public:
  // If the device cannot be attached, the reason is set and the device path stays empty, so the
  // test can skip. The file name holds the process id and the sector size, which keeps parallel
  // runs and the two sector sizes apart.
  LoopDevice(std::uint64_t size, std::uint32_t sector_size, const Bytes& initial) {
    backing_ = std::filesystem::temp_directory_path() /
               ("varnok-loop-" + std::to_string(::getpid()) + "-" + std::to_string(sector_size));
    {
      // The inner scope closes the stream, so the data has left its buffer before the file is
      // resized and attached.
      std::ofstream out(backing_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(initial.data()),
                static_cast<std::streamsize>(initial.size()));
    }
    std::filesystem::resize_file(backing_, size);
    if (::geteuid() != 0) {
      reason_ = "loop devices need root";
      return;
    }
    const CommandResult attached = run_shell("losetup --find --show --sector-size " +
                                             std::to_string(sector_size) + " " + backing_.string());
    if (attached.status != 0 || !attached.output.starts_with("/dev/")) {
      reason_ = "losetup could not make a loop device: " + attached.output;
      return;
    }
    device_ = attached.output;
  }
  ~LoopDevice() {
    detach();
    std::filesystem::remove(backing_);
  }

  // Clearing the path makes a second call do nothing. The test can detach early, and the
  // destructor then does not detach a device name that may already belong to someone else.
  void detach() {
    if (!device_.empty())
      run_shell("losetup --detach " + device_.string());
    device_.clear();
  }

  const std::string& reason() const { return reason_; }
  const std::filesystem::path& device() const { return device_; }
  const std::filesystem::path& backing() const { return backing_; }

 private:
  std::filesystem::path backing_;
  std::filesystem::path device_;
  std::string reason_;
};

TEST(RawDiskLoopTest, FlashesAndVerifiesARealBlockDevice) {
  constexpr std::uint64_t kCapacity = 64ull * 1024 * 1024;
  const std::uint64_t size = 20ull * 1024 * 1024 + 3;  // ends inside a sector
  const Bytes previous = patterned_bytes(kCapacity, 99);
  for (const std::uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    LoopDevice loop(kCapacity, sector, previous);
    if (!loop.reason().empty())
      GTEST_SKIP() << loop.reason();

    const auto devices = make_system_device_opener();
    const auto geometry = probe_raw_disk_geometry(*devices, loop.device());
    ASSERT_TRUE(geometry) << geometry.error().message();
    EXPECT_EQ(geometry->sector_size, sector);
    EXPECT_EQ(geometry->capacity_bytes, kCapacity);
    EXPECT_GE(geometry->buffer_alignment, sector);

    MemoryImage image(patterned_bytes(size, 3));
    testing::RecordingEventSink events;
    CancelFlag cancel;
    const EngineServices services{testing::borrowed(*devices), events, cancel, {}};
    const Status status =
        write_and_verify_image(image.factory(), size, image.digests(), loop.device(), services);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(events.events().back().payload["message"], "Image verification completed");

    loop.detach();
    const Bytes written = read_file(loop.backing(), size + sector);
    EXPECT_TRUE(std::equal(image.content().begin(), image.content().end(), written.begin()));
    EXPECT_TRUE(std::equal(written.begin() + static_cast<std::ptrdiff_t>(size), written.end(),
                           previous.begin() + static_cast<std::ptrdiff_t>(size)))
        << "the rest of the last sector keeps what the card held";
  }
}

}  // namespace
}  // namespace varnok
