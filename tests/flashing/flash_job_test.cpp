/*
 * Runs run_flash_job from start to end against a fake card, a fake storage backend and a real
 * image file in a temporary folder, then checks what the job left behind. FakeStorage logs the
 * disk-tool calls, EventLog keeps the progress events as text lines, and FakeDisk keeps the card's
 * bytes, transfers and flushes. Machine::flash joins these into the job's services, while the
 * cancel flag, checksum memo and claims live on in Machine from one job to the next. The hooks
 * during_call and on_event run inside a call or an event, so a test can request a cancel at an
 * exact moment.
 */
#include "core/flashing/flash_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>

#include "core/app/json_codec.h"
#include "core/flashing/capacity_probe_plan.h"
#include "core/flashing/verify_range.h"
#include "core/image/sha256.h"
#include "support/fake_block_device.h"
#include "support/hashed_image_file.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The disks of a machine with one card in a reader; every call is logged, and a test may act
// during a call (to request a cancel, as a user would while diskpart runs).
class FakeStorage final : public StorageBackend {
 public:
  FakeStorage(fs::path device_path, fs::path mount_root)
      : device_path_(std::move(device_path)), mount_root_(std::move(mount_root)) {}

  // The size here is what the listing claims. The size the device itself reports comes from
  // FakeDiskConfig, so a test can make the two disagree.
  std::vector<FlashTarget> targets = {{"sdb", "Card Reader", 64 * kMiB, StorageKind::SdCard}};
  std::vector<std::string> calls;
  std::function<void(const std::string& call)> during_call;

  Result<std::vector<FlashTarget>> enumerate_flash_targets() override {
    record("enumerate");
    return targets;
  }
  Result<fs::path> raw_device_path(std::string_view device) override {
    record("path " + std::string(device));
    // This is the path of the fake disk, which CardAndFilesOpener compares against; any other path
    // would be opened as an ordinary file.
    return device_path_;
  }
  CleanStatus clean_disk(std::string_view device) override {
    record("clean " + std::string(device));
    return {};
  }
  Status rescan_disks() override {
    record("rescan");
    return {};
  }
  Result<PartitionId> find_fat_partition(std::string_view device) override {
    record("find-fat " + std::string(device));
    // The id is the same whatever device is asked for, which is why the expected logs say "mount
    // sdb:1" and "read-back sdb:1".
    return PartitionId{"sdb:1"};
  }
  Result<fs::path> mount_partition(const PartitionId& partition) override {
    record("mount " + partition.text);
    // An ordinary folder plays the mounted partition. A wifi.txt written there outlasts the logged
    // unmount, so tests can read it after the job has ended.
    return mount_root_;
  }
  Status safely_unmount(std::string_view device) override {
    record("unmount " + std::string(device));
    return {};
  }
  // The card's reservation, logged only where a test asks for it: the table tests above list the
  // disk tools' calls alone.
  bool log_reservation = false;
  void pin_target(std::string_view device, const std::string&) override {
    if (log_reservation)
      record("pin " + std::string(device));
  }
  void forget_target(std::string_view device) override {
    if (log_reservation)
      record("forget " + std::string(device));
  }
  Result<std::unique_ptr<CardLock>> lock_card(std::string_view device) override {
    if (log_reservation)
      record("lock " + std::string(device));
    // The lock is handed out whether or not logging is on; with logging off its release leaves no
    // entry in the log.
    return std::unique_ptr<CardLock>(std::make_unique<Released<CardLock>>(*this, "unlock"));
  }
  std::unique_ptr<TargetHold> take_hold(std::string_view device) override {
    // With logging off there is no hold at all, so the job has to run to its end with a null one
    // as well.
    if (!log_reservation)
      return nullptr;
    record("hold " + std::string(device));
    return std::make_unique<Released<TargetHold>>(*this, "let go of the hold");
  }
  // What the card shows when a file is read back from it; unset, the fake cannot read back.
  std::function<Result<CardFile>()> read_back;
  Result<CardFile> read_back_card_file(const PartitionId& partition,
                                       std::string_view name) override {
    // Without a hook the base class answers. A Wi-Fi flash then still succeeds and reports the
    // path under the mount folder instead of a name on the card.
    if (!read_back)
      return StorageBackend::read_back_card_file(partition, name);
    record("read-back " + partition.text + " " + std::string(name));
    return read_back();
  }
  Result<bool> is_process_elevated() override { return true; }
  Result<RelaunchOutcome> relaunch_as_admin() override { return RelaunchOutcome::AlreadyElevated; }

 private:
  // Logs its own end.
  template <typename Held>
  struct Released final : Held {
    // Keeps a reference to the storage that made it, so a lock or hold has to be destroyed before
    // that FakeStorage is.
    Released(FakeStorage& owner, std::string end) : storage(owner), what(std::move(end)) {}
    ~Released() override {
      // The flag is read at release, not at creation: a test that turns logging on has to leave it
      // on until the job returns, or the log would show a lock without its unlock.
      if (storage.log_reservation)
        storage.record(what);
    }
    FakeStorage& storage;
    std::string what;
  };

  // The call is logged before the hook runs, and the hook runs before the fake returns its result.
  // A cancel requested in the hook therefore counts as requested during that call, and the call
  // itself is in the log.
  void record(const std::string& call) {
    calls.push_back(call);
    if (during_call)
      during_call(call);
  }

  fs::path device_path_;
  fs::path mount_root_;
};

// Keeps each event as one line, "phase: message @done/total", and lets a test act on an event
// the moment it is sent.
class EventLog final : public EventSink {
 public:
  std::function<void(const std::string& line)> on_event;

  // Being noexcept, this turns an exception from the parsing or from on_event into the end of the
  // whole test program, not a failure of one test. The line is stored before on_event runs, so the
  // event a cancel reacts to is already in the log.
  void emit(std::string_view event, std::string payload_json) noexcept override {
    const Json payload = Json::parse(payload_json);
    std::string line = payload["phase"].get<std::string>() + ": " +
                       payload["message"].get<std::string>() + " @" +
                       std::to_string(payload["bytesWritten"].get<std::uint64_t>()) + "/" +
                       std::to_string(payload["totalBytes"].get<std::uint64_t>());
    names.emplace_back(event);
    payloads.push_back(payload);
    lines.push_back(line);
    if (on_event)
      on_event(line);
  }

  std::vector<std::string> names;
  std::vector<Json> payloads;
  std::vector<std::string> lines;
};

// Opens the fake card at its path and ordinary files (wifi.txt) with the system's opener.
class CardAndFilesOpener final : public DeviceOpener {
 public:
  explicit CardAndFilesOpener(testing::FakeDisk& disk) : disk_(disk) {}
  IoResult<std::unique_ptr<BlockDevice>> open(const fs::path& path, DeviceAccess access) override {
    // The choice rests on an exact path match, and the requested access is passed on unchanged, so
    // FakeDisk can record how the card was opened.
    if (path == disk_.path())
      return disk_.opener().open(path, access);
    return files_->open(path, access);
  }

 private:
  testing::FakeDisk& disk_;
  std::unique_ptr<DeviceOpener> files_ = make_system_device_opener();
};

// One machine around the flash: a card in a reader, the disk tools, the page's event listener
// and the state that outlives one command.
struct Machine {
  // The storage takes its device path from the disk, so both name the same card. A test that
  // passes no card configuration gets FakeDisk's defaults.
  explicit Machine(fs::path mount_root, testing::FakeDiskConfig card = {})
      : disk(card), storage(disk.path(), std::move(mount_root)) {}

  Result<StartFlashResult> flash(const fs::path& image, const std::string& ssid,
                                 const std::string& device = "sdb") {
    // The services refer to this Machine's members, so what one job leaves in shared, memo or
    // claims is there for the next flash on the same Machine. The initializers go by position and
    // have to follow the field order of FlashJobServices.
    const FlashJobServices services{storage,
                                    opener,
                                    events,
                                    shared,
                                    memo,
                                    [this](std::string_view name) -> std::optional<std::string> {
                                      // Looks names up in the test's own map, so variables set in
                                      // the real environment of the test run do not reach the job
                                      // through this service.
                                      const auto found = environment.find(std::string(name));
                                      if (found == environment.end())
                                        return std::nullopt;
                                      return found->second;
                                    },
                                    claims,
                                    wait_limits};
    return run_flash_job({image.string(), device, ssid, "pass word", std::nullopt}, services);
  }

  // Sums each write, rewrites of the same place included, so the total can exceed the image size.
  // Writing the header chunk as zeros and later with its real bytes counts 32 MiB for 16 MiB of
  // card.
  std::uint64_t bytes_written_to_card() const {
    std::uint64_t total = 0;
    for (const testing::Transfer& transfer : disk.transfers()) {
      if (transfer.kind == testing::Transfer::Kind::Write)
        total += transfer.length;
    }
    return total;
  }

  // The disk has to stay the first member: opener keeps a reference to it and storage asks it for
  // its path, and members are built in the order they are declared.
  testing::FakeDisk disk;
  CardAndFilesOpener opener{disk};
  FakeStorage storage;
  EventLog events;
  SharedState shared;
  ChecksumMemo memo;
  std::map<std::string, std::string> environment;
  CardClaims claims;
  CardWaitLimits wait_limits;
};

// Gives each test its own folder, image file and Machine. The folder paths are built first,
// because machine_ is constructed from card_root_ before the constructor body runs; the folders on
// disk are made in that body.
class FlashJobTest : public ::testing::Test {
 protected:
  FlashJobTest() {
    fs::remove_all(folder_);
    // Creates folder_ too, as the parent of card_root_. make_image writes into folder_, so it has
    // to come after this.
    fs::create_directories(card_root_);
    image_ = make_image(kImageSize);
  }

  static fs::path test_folder() {
    // The test's name and a random number make up the folder name, so tests running at the same
    // time do not delete each other's files in the constructor or destructor.
    return fs::temp_directory_path() /
           (std::string("varnok-flash-job-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
            std::to_string(std::random_device{}()));
  }
  ~FlashJobTest() override { fs::remove_all(folder_); }

  fs::path make_image(std::size_t size) {
    std::vector<char> bytes(size);
    // The fixed seed yields the same bytes, and so the same hash and file name, for a given size
    // on each run.
    std::mt19937 random(7);
    for (char& byte : bytes)
      byte = static_cast<char>(random());
    // Keeps a copy in memory to compare with the card's contents later.
    image_bytes_ = bytes;
    // The job checks the hash in the file name against the file's contents, so the name has to be
    // made from these very bytes. A name with another hash is refused, as
    // RefusedBeforeTheCardIsTouched shows.
    const fs::path path =
        folder_ /
        ("varnok-1.0.0-" + testing::image_hash_of(std::as_bytes(std::span(bytes))) + ".img");
    // The stream is a temporary that closes at the end of this statement, so the whole file is
    // written out before the path is returned.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }

  Result<StartFlashResult> flash(const std::string& ssid, const std::string& device = "sdb") {
    return machine_.flash(image_, ssid, device);
  }

  // A little more than one 16 MiB chunk: the header chunk and a partial second one.
  static constexpr std::uint64_t kImageSize = 20 * kMiB + 123;

  // The order of these members matters: card_root_ is made from folder_, and machine_ from
  // card_root_.
  const fs::path folder_ = test_folder();
  const fs::path card_root_ = folder_ / "card-root";
  fs::path image_;
  std::vector<char> image_bytes_;
  Machine machine_{card_root_};
};

TEST_F(FlashJobTest, WifiModeWritesTheImageAndTheConfigurationFile) {
  const Result<StartFlashResult> result = flash("home net");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->hotspot_mode);
  EXPECT_EQ(result->wifi_file_path, (card_root_ / "wifi.txt").string());

  std::ifstream wifi(card_root_ / "wifi.txt", std::ios::binary);
  // The file is the SSID, the password and an empty third line, compared byte for byte; binary
  // mode keeps line endings from being translated.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(wifi), {}), "home net\npass word\n\n");
  const auto written = machine_.disk.contents(0, image_bytes_.size());
  // Compares the image's own 20971643 bytes. The job writes whole sectors, so the padding after
  // the last image byte lies outside this check.
  EXPECT_TRUE(std::equal(written.begin(), written.end(),
                         reinterpret_cast<const std::byte*>(image_bytes_.data())));
  EXPECT_EQ(machine_.storage.calls,
            (std::vector<std::string>{"enumerate", "path sdb", "clean sdb", "rescan",
                                      "find-fat sdb", "mount sdb:1", "unmount sdb"}));
}

// wifi.txt is read back from the unmounted card; "done" and the file's name on the card come
// only when it holds what was written. A card that went read-only after its header kept none.
TEST_F(FlashJobTest, WifiTxtIsReadBackFromTheUnmountedCardBeforeDone) {
  machine_.storage.read_back = [] {
    return Result<CardFile>(CardFile{"home net\npass word\n\n", "wifi.txt on /dev/sdb1"});
  };
  const Result<StartFlashResult> result = flash("home net");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->wifi_file_path, "wifi.txt on /dev/sdb1");
  // Looks at the last two calls: reading back before the unmount would fail here, since the check
  // is meant to see the card and not the mounted file system.
  EXPECT_EQ(
      std::vector<std::string>(machine_.storage.calls.end() - 2, machine_.storage.calls.end()),
      (std::vector<std::string>{"unmount sdb", "read-back sdb:1 wifi.txt"}));

  // Each row pairs what the read-back gives with a part of the expected error. The second row
  // lacks just the final newline, which shows that the comparison is exact and that a matching
  // beginning is not enough.
  const std::pair<Result<CardFile>, std::string> failures[] = {
      {CardFile{"", "wifi.txt on /dev/sdb1"},
       "Verification failed: wifi.txt on /dev/sdb1 does not hold the Wi-Fi settings that were "
       "written"},
      {CardFile{"home net\npass word\n", "wifi.txt on /dev/sdb1"}, "does not hold"},
      {fail(AppError::io(IoError::custom(IoKind::Other, "mtype: file not found"))),
       "Verification failed: wifi.txt could not be read back from the card: I/O error: mtype"},
  };
  for (const auto& [read, message] : failures) {
    // The same Machine already logged a successful run with its "done:" line; without clearing,
    // the none_of check below would find that old line.
    machine_.events.lines.clear();
    // The hook owns a copy of the row's result and returns a fresh copy on each call.
    machine_.storage.read_back = [read = read] { return read; };
    const Result<StartFlashResult> failed = flash("home net");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find(message), std::string::npos)
        << failed.error().message();
    EXPECT_TRUE(std::none_of(machine_.events.lines.begin(), machine_.events.lines.end(),
                             [](const std::string& line) { return line.starts_with("done:"); }));
  }
}

// Every event of a Wi-Fi flash, in order: S is the image size, the header is the first 16 MiB.
TEST_F(FlashJobTest, WifiFlashSendsEveryStepInOrder) {
  ASSERT_TRUE(flash("home net"));
  const std::string S = std::to_string(kImageSize);
  // 20971643 - 16777216 = 4194427 bytes. The first verify pass covers this part alone, because the
  // header chunk is still zeros on the card at that point; the header's own verification then
  // carries the count from 4194427 to 20971643.
  const std::string after_header = std::to_string(kImageSize - 16 * kMiB);
  const std::string chunk = std::to_string(16 * kMiB);
  // The capacity probe's progress sits in the preparation step, ending at its full count.
  std::vector<std::string> lines;
  // Probe lines are taken out of the list because their number depends on the probe plan; the last
  // one is kept to check that the count reached its end.
  std::string last_probed;
  for (const std::string& line : machine_.events.lines) {
    if (line.starts_with("prepare: Checking the SD card's capacity"))
      last_probed = line;
    else
      lines.push_back(line);
  }
  // The probe counts two steps for each planned position, so a plan of N positions ends at 2N/2N.
  const std::uint64_t probe_steps =
      2 * plan_probe_positions(64 * kMiB, kProbeBlockBytes, kImageSize).size();
  EXPECT_EQ(last_probed, "prepare: Checking the SD card's capacity @" +
                             std::to_string(probe_steps) + "/" + std::to_string(probe_steps));
  // The percentage is rounded, not cut off: 16777216 of 20971643 bytes is 79.9995%, shown as 80%.
  // The header is written after the rest has been verified, which is why a second "flush" step
  // follows the first "verify" steps.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "prepare: Validating image checksum @0/" + S,
                       "prepare: Validating image checksum (80%) @" + chunk + "/" + S,
                       "prepare: Validating image checksum (100%) @" + S + "/" + S,
                       "prepare: Unmounting target disk @0/" + S,
                       "flash: Writing image to SD card @0/" + S,
                       "flash: Writing image to SD card @" + chunk + "/" + S,
                       "flash: Writing image to SD card @" + S + "/" + S,
                       "flush: Flushing written image to SD card @" + S + "/" + S,
                       "verify: Verifying written image @0/" + S,
                       "verify: Verifying written image @" + after_header + "/" + S,
                       "flush: Writing and flushing the image header @" + S + "/" + S,
                       "verify: Verifying the image header @" + after_header + "/" + S,
                       "verify: Image verification completed @" + S + "/" + S,
                       "mount: Mounting flashed disk @" + S + "/" + S,
                       "config: Writing wifi.txt @" + S + "/" + S,
                       "finalize: Safely unmounting SD card @" + S + "/" + S,
                       "done: Flashing completed @" + S + "/" + S,
                   }));
  for (const std::string& name : machine_.events.names)
    EXPECT_EQ(name, "flash-progress");
  // The one-card shape: the run of one card names no card.
  for (const Json& payload : machine_.events.payloads) {
    EXPECT_FALSE(payload.contains("device")) << payload.dump();
    EXPECT_FALSE(payload.contains("targetDevice")) << payload.dump();
  }
  EXPECT_EQ(machine_.events.payloads.back()["percent"], 100);
}

// A cancel requested at any moment takes effect at the next cancel point: the table names the
// moment (an event as it is sent, or a disk-tool call while it runs) and what the job had done
// when it stopped.
TEST_F(FlashJobTest, CancelTakesEffectAtTheNextCancelPoint) {
  const std::string S = std::to_string(kImageSize);
  const std::string chunk = std::to_string(16 * kMiB);
  const std::string after_header = std::to_string(kImageSize - 16 * kMiB);
  const std::string checksum = "prepare: Validating image checksum";
  const std::string unmounting = "prepare: Unmounting target disk @0/" + S;
  const std::string writing = "flash: Writing image to SD card @";
  const std::string flushing = "flush: Flushing written image to SD card @" + S + "/" + S;
  const std::string verifying = "verify: Verifying written image @";
  const std::string header_written = "flush: Writing and flushing the image header @" + S + "/" + S;
  const std::string header_verifying =
      "verify: Verifying the image header @" + after_header + "/" + S;
  const std::string verified = "verify: Image verification completed @" + S + "/" + S;
  const std::string mounting = "mount: Mounting flashed disk @" + S + "/" + S;
  const std::string config = "config: Writing wifi.txt @" + S + "/" + S;
  const std::string finalize = "finalize: Safely unmounting SD card @" + S + "/" + S;

  // Bytes the card has seen written: the write pass (the header chunk as zeros, then the rest
  // rounded up to whole sectors), then the header itself.
  const std::uint64_t tail_sectors = (kImageSize - 16 * kMiB + 511) / 512 * 512;
  const std::uint64_t image_pass = 16 * kMiB + tail_sectors;
  const std::uint64_t with_header = image_pass + 16 * kMiB;
  // A cancel once the header is on the card zeroes its place again, and flushes that. A cancel
  // while the header is being written stops it after its first transfer.
  const std::uint64_t header_cleared = with_header + 16 * kMiB;
  // The image pass, the one header transfer that went through before the cancel was seen, and 16
  // MiB of zeros over the header's place.
  const std::uint64_t header_cut_short = image_pass + kCardTransferBytes + 16 * kMiB;
  // Before the image, the capacity probe writes its blocks, its filler and one flush, then zeros
  // over the blocks where the header goes.
  const ProbePlan plan = plan_probe(64 * kMiB, kProbeBlockBytes, kImageSize);
  // These positions are written twice, once with the probe's block and once with zeros, so they
  // are added a second time in the sum below. Positions past the first 16 MiB count once.
  const auto in_header = std::count_if(plan.positions.begin(), plan.positions.end(),
                                       [](std::uint64_t position) { return position < 16 * kMiB; });
  const std::uint64_t probe =
      (plan.positions.size() + static_cast<std::uint64_t>(in_header)) * kProbeBlockBytes +
      plan.filler_end - plan.filler_begin;
  const std::vector<std::string> cleaned = {"enumerate", "path sdb", "clean sdb"};
  // Works on a copy, so each row starts again from the same three calls.
  const auto and_then = [&](std::vector<std::string> more) {
    std::vector<std::string> calls = cleaned;
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  };

  // last_event can be later than the moment of the cancel, because the job goes on to its next
  // cancel point. A cancel at "Image verification completed", for instance, still lets the "mount"
  // event out.
  struct Case {
    std::string during;  // "call X" or an event line
    std::string last_event;
    std::vector<std::string> calls;
    int flushes;
    std::uint64_t card_bytes;
    bool wifi_file = false;
    bool completes = false;
  };
  // The flush count follows the stages: 1 after the probe, 2 after the image pass, 3 after the
  // header. Clearing the header adds one, so a cancel during header verification gives 4, while
  // one during the header write gives 3, the header's own flush being skipped. Once verification
  // is complete a cancel leaves the header in place, and the byte count stays at probe +
  // with_header. A cancel during find-fat still lets the mount run, and one at the "config" event
  // still leaves wifi.txt written.
  const std::vector<Case> cases = {
      {checksum + " @0/" + S, checksum + " @0/" + S, {}, 0, 0},
      {checksum + " (80%) @" + chunk + "/" + S, checksum + " (80%) @" + chunk + "/" + S, {}, 0, 0},
      {checksum + " (100%) @" + S + "/" + S, checksum + " (100%) @" + S + "/" + S, {}, 0, 0},
      {"call enumerate", unmounting, {"enumerate", "path sdb"}, 0, 0},
      {"call path sdb", unmounting, {"enumerate", "path sdb"}, 0, 0},
      {unmounting, unmounting, {"enumerate", "path sdb"}, 0, 0},
      // The capacity probe begins with a cancel point of its own.
      {"call clean sdb", unmounting, cleaned, 0, 0},
      {writing + "0/" + S, writing + "0/" + S, cleaned, 1, probe},
      {writing + chunk + "/" + S, writing + chunk + "/" + S, cleaned, 1, probe + 16 * kMiB},
      {flushing, flushing, cleaned, 1, probe + image_pass},
      {verifying + "0/" + S, verifying + "0/" + S, cleaned, 2, probe + image_pass},
      {verifying + after_header + "/" + S, verifying + after_header + "/" + S, cleaned, 2,
       probe + image_pass},
      {header_written, header_written, cleaned, 3, probe + header_cut_short},
      // The image's last chunk is read again after the header: a cancel point of its own.
      {header_verifying, header_verifying, cleaned, 4, probe + header_cleared},
      {verified, mounting, cleaned, 3, probe + with_header},
      {mounting, mounting, cleaned, 3, probe + with_header},
      {"call rescan", mounting, and_then({"rescan"}), 3, probe + with_header},
      {"call find-fat sdb", mounting, and_then({"rescan", "find-fat sdb", "mount sdb:1"}), 3,
       probe + with_header},
      {"call mount sdb:1", mounting, and_then({"rescan", "find-fat sdb", "mount sdb:1"}), 3,
       probe + with_header},
      {config, finalize, and_then({"rescan", "find-fat sdb", "mount sdb:1"}), 3,
       probe + with_header, true},
      {finalize, finalize, and_then({"rescan", "find-fat sdb", "mount sdb:1"}), 3,
       probe + with_header, true},
      // Past the last cancel point the card is finished; the job reports it so.
      {"call unmount sdb", "done: Flashing completed @" + S + "/" + S,
       and_then({"rescan", "find-fat sdb", "mount sdb:1", "unmount sdb"}), 3, probe + with_header,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.during);
    // All rows share card_root_, so a wifi.txt from an earlier row would spoil the wifi_file check
    // of a later one.
    fs::remove(card_root_ / "wifi.txt");
    // A new Machine for each row brings a clear cancel flag, empty logs and an empty checksum
    // memo. With a remembered hash the job would send the "(cached)" line in place of the 80% and
    // 100% lines, and the rows waiting for those would not cancel.
    Machine machine(card_root_);
    const auto cancel_on = [&machine, &c](const std::string& moment) {
      if (moment == c.during)
        machine.shared.flash_cancel.request();
    };
    machine.events.on_event = cancel_on;
    // The "call " prefix matches the wording of the table and keeps disk-tool calls apart from
    // event lines.
    machine.storage.during_call = [&cancel_on](const std::string& call) {
      cancel_on("call " + call);
    };

    const Result<StartFlashResult> result = machine.flash(image_, "net");
    if (c.completes) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "Flashing canceled by user.");
    }
    ASSERT_FALSE(machine.events.lines.empty());
    EXPECT_EQ(machine.events.lines.back(), c.last_event);
    EXPECT_EQ(machine.storage.calls, c.calls);
    EXPECT_EQ(machine.disk.flushes(), c.flushes);
    EXPECT_EQ(machine.bytes_written_to_card(), c.card_bytes);
    EXPECT_EQ(fs::exists(card_root_ / "wifi.txt"), c.wifi_file);
  }
}

// The card is reserved before it is cleaned and released once it is unmounted: the backend's hold
// first, then the pin, then the lock that keeps every other flash out.
TEST_F(FlashJobTest, TheCardIsReservedFromBeforeItsCleaningToAfterItsRelease) {
  machine_.storage.log_reservation = true;
  ASSERT_TRUE(flash(""));
  // The pin and the lock come before the cleaning, the hold between the cleaning and the rescan.
  // At the end the hold goes first and the lock last, so the card stays locked against other
  // flashes until the unmount and the other releases are over.
  EXPECT_EQ(machine_.storage.calls,
            (std::vector<std::string>{"enumerate", "path sdb", "pin sdb", "lock sdb", "clean sdb",
                                      "hold sdb", "rescan", "unmount sdb", "let go of the hold",
                                      "forget sdb", "unlock"}));
}

TEST_F(FlashJobTest, BlankSsidIsHotspotModeAndLeavesThePartitionAlone) {
  const Result<StartFlashResult> result = flash(" \t");
  ASSERT_TRUE(result) << result.error().message();
  // Hotspot mode reports no wifi.txt path. The rescan and the unmount still take place; finding
  // the FAT partition and mounting it are left out, although the "mount" event is still sent.
  EXPECT_EQ(*result, (StartFlashResult{std::nullopt, true}));
  EXPECT_FALSE(fs::exists(card_root_ / "wifi.txt"));
  EXPECT_EQ(machine_.storage.calls, (std::vector<std::string>{"enumerate", "path sdb", "clean sdb",
                                                              "rescan", "unmount sdb"}));
  const std::string S = std::to_string(kImageSize);
  EXPECT_EQ(std::vector<std::string>(machine_.events.lines.end() - 3, machine_.events.lines.end()),
            (std::vector<std::string>{
                "mount: Mounting flashed disk @" + S + "/" + S,
                "finalize: Safely unmounting SD card @" + S + "/" + S,
                "done: Flashing completed. Hotspot mode enabled (connect to Wi-Fi varnok). @" + S +
                    "/" + S}));
}

TEST_F(FlashJobTest, RefusedBeforeTheCardIsTouched) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string device;
    std::string message;
    std::string ssid = "net";
  };
  // Several rows sit right at a limit: an SSID of 33 bytes against the allowed 32, and a card of
  // 20971642 bytes for an image of 20971643. The "cancel requested" row sets the flag before the
  // job starts, so the job must honour a cancel that is already waiting and not clear it on entry.
  const std::vector<Case> cases = {
      {"SSID too long", [] {}, "sdb", "Invalid input: SSID must be at most 32 bytes long",
       std::string(33, 'n')},
      {"SSID with a vertical tab", [] {}, "sdb",
       "Invalid input: SSID contains a control or line-separator character", "net\vwork"},
      {"blank image path", [this] { image_ = "  "; }, "sdb",
       "Invalid input: image path is required"},
      {"blank target", [] {}, " ", "Invalid input: target device is required"},
      {"path-like target", [] {}, "\\\\.\\PhysicalDrive1",
       "Invalid input: invalid target device identifier"},
      {"card unplugged", [] {}, "sdc", "Invalid input: selected SD card is no longer available"},
      {"card too small as listed",
       [this] { machine_.storage.targets[0].size_bytes = 20 * kMiB + 122; }, "sdb",
       "Invalid input: Image does not fit on the selected SD card: image requires 20971643 "
       "bytes, card holds 20971642 bytes. Use a larger card."},
      {"cancel requested", [this] { machine_.shared.flash_cancel.request(); }, "sdb",
       "Flashing canceled by user."},
      {"wrong hash in the name",
       [this] {
         const fs::path renamed = folder_ / "varnok-1.0.0-0123456789abcdef.img";
         fs::rename(image_, renamed);
         image_ = renamed;
       },
       "sdb", "Invalid input: Image integrity check failed: filename hash `0123456789abcdef`"},
  };
  for (const Case& c : cases) {
    // The log is emptied for each row, so the count of "clean sdb" below speaks for this row
    // alone.
    machine_.storage.calls.clear();
    const fs::path original = image_;
    c.arrange();
    const Result<StartFlashResult> result = flash(c.ssid, c.device);
    ASSERT_FALSE(result) << c.name;
    // Only the beginning is compared, since some rows, such as the one with the wrong hash, give
    // just the first part of the message.
    EXPECT_TRUE(result.error().message().starts_with(c.message))
        << c.name << ": " << result.error().message();
    EXPECT_EQ(std::count(machine_.storage.calls.begin(), machine_.storage.calls.end(), "clean sdb"),
              0)
        << c.name;
    // No transfers of any kind are allowed here, reads included; listing the disks and asking for
    // the device path is still fine.
    EXPECT_EQ(machine_.disk.transfers().size(), 0u) << c.name;
    // Puts a renamed image back under its right name. The row with a blank path also changes
    // image_, but no such file exists, so the rename is skipped for it.
    if (fs::exists(image_) && image_ != original)
      fs::rename(image_, original);
    image_ = original;
    machine_.shared.flash_cancel.clear();
    machine_.storage.targets[0].size_bytes = 64 * kMiB;
  }
}

// A listing can claim more than the card holds (a counterfeit card, a reader that reports its
// slot): the size the device itself reports must be checked before anything is erased.
TEST_F(FlashJobTest, ACardSmallerThanItsListingIsRefusedBeforeCleaning) {
  testing::FakeDiskConfig card;
  card.capacity = 20 * kMiB;
  Machine machine(card_root_, card);
  // The listing has to claim enough room, or the job would refuse on the listed size and the
  // device's own size would go untested.
  ASSERT_GT(machine.storage.targets[0].size_bytes, kImageSize);

  const Result<StartFlashResult> result = machine.flash(image_, "net");
  ASSERT_FALSE(result);
  // 20 MiB is 20971520 bytes, 123 too few for the image. The message gives the size reported by
  // the device and not the 64 MiB of the listing.
  EXPECT_EQ(result.error().message(),
            "Invalid input: Image does not fit on the selected SD card: image requires 20971643 "
            "bytes, card holds 20971520 bytes. Use a larger card.");
  EXPECT_EQ(machine.storage.calls, (std::vector<std::string>{"enumerate", "path sdb"}));
  // The card was opened exactly once, and for reading alone.
  EXPECT_EQ(machine.disk.openings(), std::vector{DeviceAccess::ProbeReadOnly});
  EXPECT_EQ(machine.bytes_written_to_card(), 0u);
}

TEST_F(FlashJobTest, ForcedFlashFailureHitsOnlyTheFirstJob) {
  machine_.environment["VARNOK_FORCE_FLASH_FAIL"] = "1";
  const fs::path real_image = image_;
  // The file does not exist, so getting the forced error instead of one about the file shows that
  // the forced failure comes before the image is opened.
  image_ = folder_ / "missing.img";
  const Result<StartFlashResult> first = flash("");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Verification failed: Forced flash failure for test.");
  image_ = real_image;
  // The variable is still set here, so the fact that it has been used up must outlive the first
  // job.
  EXPECT_TRUE(flash(""));
}

TEST_F(FlashJobTest, ForcedVerifyFailureLeavesTheCardWithoutItsHeader) {
  machine_.environment["VARNOK_FORCE_VERIFY_FAIL"] = "";
  const Result<StartFlashResult> result = flash("net");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Verification failed: Forced verification failure for test.");
  // The image pass put zeros where the header belongs, and a failed verification must not leave
  // the real header there. The rest of the image stays on the card, as the check of the tail
  // shows.
  const auto header = machine_.disk.contents(0, 16 * kMiB);
  EXPECT_TRUE(
      std::all_of(header.begin(), header.end(), [](std::byte b) { return b == std::byte{0}; }));
  const auto tail = machine_.disk.contents(16 * kMiB, image_bytes_.size() - 16 * kMiB);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(),
                         reinterpret_cast<const std::byte*>(image_bytes_.data() + 16 * kMiB)));
}

TEST_F(FlashJobTest, SecondFlashOfTheSameFileUsesTheRememberedHash) {
  ASSERT_TRUE(flash(""));
  const std::size_t first_job_events = machine_.events.lines.size();
  ASSERT_TRUE(flash(""));
  const auto& events = machine_.events.lines;
  // Makes sure that the indexes used below, up to first_job_events + 2, exist before they are
  // read.
  ASSERT_GE(events.size(), first_job_events + 3);
  // The first event of the second job, at index first_job_events, is passed over. The cached line
  // counts 1/1 and not bytes, and the unmounting step comes directly after it, so no hashing
  // progress was sent in between.
  EXPECT_EQ(events[first_job_events + 1], "prepare: Validating image checksum (cached) @1/1");
  EXPECT_EQ(events[first_job_events + 2],
            "prepare: Unmounting target disk @" + std::string("0/") + std::to_string(kImageSize));
}

}  // namespace
}  // namespace varnok
