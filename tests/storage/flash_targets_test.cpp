/*
 * Checks how Windows disk listings become the drives offered for flashing. Scripted output stands
 * in for PowerShell and FakeDiskDrives for what the drives report about their media. The cases
 * follow the data: JSON text becomes WindowsDisk rows, the rows and the system disk's number
 * become FlashTarget entries or DiskExclusion reasons, and a device identifier is turned back into
 * a disk number. The scripted runner answers in the order it was loaded, so the listing is queued
 * first and the system disk's number second.
 */
#include "core/storage/flash_targets.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/storage/json_rows.h"
#include "core/storage/target_identifier.h"
#include "core/storage/windows_disk.h"
#include "support/fake_disk_drives.h"
#include "support/scripted_command_runner.h"

namespace varnok {
namespace {

using testing::FakeDiskDrives;
using testing::ScriptedCommandRunner;

// Captured from Get-Disk on a laptop with an NVMe system disk, a USB card reader and an SD slot.
constexpr std::string_view kThreeDisks =
    R"([{"Number":0,"FriendlyName":"Samsung SSD 980 PRO 1TB","Size":1000204886016,"BusType":"NVMe","IsSystem":true,"IsBoot":true,"IsReadOnly":false},)"
    R"({"Number":1,"FriendlyName":"Generic- SD/MMC/MS PRO USB Device","Size":31914983424,"BusType":"USB","IsSystem":false,"IsBoot":false,"IsReadOnly":false},)"
    R"({"Number":2,"FriendlyName":"SDXC Card","Size":63864569856,"BusType":"SD","IsSystem":false,"IsBoot":false,"IsReadOnly":false}])";

// Reduces targets to their device names in listing order, for tests that care only about which
// disks are offered.
std::vector<std::string> devices(const std::vector<FlashTarget>& targets) {
  std::vector<std::string> result;
  for (const FlashTarget& target : targets)
    result.push_back(target.device);
  return result;
}

// Runs the enumeration on two successful script outputs. The media map sets the report for chosen
// disk numbers; a number left out keeps what FakeDiskDrives reports by default. The runner and the
// drives are local, so nothing carries over from one call to the next.
Result<std::vector<FlashTarget>> enumerate_with(
    std::string_view listing, std::string_view system_disk,
    const std::map<std::uint32_t, MediumReport>& media = {}) {
  ScriptedCommandRunner runner;
  FakeDiskDrives drives;
  for (const auto& [number, report] : media)
    drives.set(number, report);
  runner.then_output(std::string(listing)).then_output(std::string(system_disk));
  return enumerate_flash_targets(runner, drives);
}

// ConvertTo-Json writes a bare object for one disk and an array for several, so both shapes must
// come out as a vector of rows. Empty text and the word null, in mixed letter case and with spaces
// around it, mean no rows. A member the row does not know, such as Extra, is ignored even when its
// value is an array.
TEST(ParseJsonRowsTest, ReadsNoneOneOrManyRows) {
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> cases = {
      {"", {}},
      {"null", {}},
      {" NuLL \n", {}},
      {R"({"Number":4,"Size":1})", {4}},
      {R"([{"Number":4},{"Number":5,"Extra":[1,2]}])", {4, 5}},
      {"[]", {}},
  };
  for (const auto& [text, numbers] : cases) {
    const Result<std::vector<WindowsDisk>> rows = parse_json_rows<WindowsDisk>(text);
    // Stops the test on an error, because the loop below dereferences rows.
    ASSERT_TRUE(rows) << text << ": " << rows.error().message();
    std::vector<std::uint32_t> read;
    for (const WindowsDisk& row : *rows)
      read.push_back(row.number);
    EXPECT_EQ(read, numbers) << text;
  }
}

// Failure is all or nothing: in the array case the first element is a valid row, yet the result is
// an error and not a list of one. The strictness matters because a misread Number or IsSystem
// could turn the wrong disk into a target.
TEST(ParseJsonRowsTest, RejectsMalformedRowsAsOutputParse) {
  const std::vector<std::string> cases = {
      R"({"Number":1,"Number":2})",         // duplicate member
      R"({"Number":1} trailing)",           // text after the value
      R"({"FriendlyName":"x"})",            // Number missing
      R"({"Number":1,"Size":-1})",          // negative size
      R"({"Number":1,"Size":1.5})",         // fractional size
      R"({"Number":4294967296})",           // beyond 32 bits
      R"([{"Number":1},[2]])",              // an array is not a row
      R"({"Number":1,"IsSystem":"True"})",  // flag as text
      "WARNING: not JSON",
  };
  for (const std::string& text : cases) {
    const Result<std::vector<WindowsDisk>> rows = parse_json_rows<WindowsDisk>(text);
    ASSERT_FALSE(rows) << text;
    EXPECT_EQ(rows.error().kind(), ErrorKind::OutputParse) << text;
    // Only the prefix is pinned, which leaves the detail after it free to change.
    EXPECT_TRUE(rows.error().text().starts_with("invalid JSON output: ")) << rows.error().text();
  }
}

// Both scripts are compared as whole strings, so an edit to the PowerShell text has to be made
// here as well. The second answer ends in CRLF, as PowerShell prints it. Disk 0 is left out by
// either rule here, since the number and its own flags both point to it.
TEST(EnumerateFlashTargetsTest, RunsTheListingThenTheSystemDiskScriptVerbatim) {
  ScriptedCommandRunner runner;
  runner.then_output(std::string(kThreeDisks)).then_output("0\r\n");
  FakeDiskDrives drives;
  const Result<std::vector<FlashTarget>> targets = enumerate_flash_targets(runner, drives);
  ASSERT_TRUE(targets);
  EXPECT_EQ(runner.scripts(),
            (std::vector<std::string>{
                "$ErrorActionPreference='Stop'; Get-Disk | Select-Object "
                "Number,FriendlyName,Size,@{Name='BusType';Expression={[string]$_.BusType}},"
                "IsSystem,IsBoot,IsReadOnly,UniqueId,SerialNumber,Path | ConvertTo-Json -Compress",
                "$ErrorActionPreference='Stop'; $drive = "
                "[System.Environment]::GetEnvironmentVariable('SystemDrive'); if (-not $drive) { "
                "return }; $letter = $drive.TrimEnd(':'); if (-not $letter) { return }; "
                "$partition = Get-Partition -DriveLetter $letter -ErrorAction SilentlyContinue | "
                "Select-Object -First 1; if ($partition) { $partition.DiskNumber }"}));
  // The USB reader is LikelySdCard because of the SD in its name, while the SD bus settles the
  // kind of the other disk. The identities are empty because these rows carry no UniqueId,
  // SerialNumber or Path.
  EXPECT_EQ(*targets, (std::vector<FlashTarget>{
                          {"PhysicalDrive1",
                           "Generic- SD/MMC/MS PRO USB Device [USB] (\\\\.\\PhysicalDrive1)",
                           31914983424, StorageKind::LikelySdCard, "", true},
                          {"PhysicalDrive2", "SDXC Card [SD] (\\\\.\\PhysicalDrive2)", 63864569856,
                           StorageKind::SdCard, "", true}}));
}

// Disk numbers are handed on to the next disk; the identity must tell the two apart, and say
// nothing where Windows names the disk in no lasting way. The reader's ids stay when its card is
// changed; the count of media its drive has seen goes up.
TEST(EnumerateFlashTargetsTest, IdentityNamesTheMediumNotItsNumber) {
  // The members text is spliced into a JSON object after Number and Size, so it must be a plain
  // member list without braces or a trailing comma.
  struct Case {
    const char* name;
    const char* members;
    MediumReport medium;
    std::string identity;
  };
  // The identity is the media count if there is one, then the id, then the size: a count of 7, the
  // unique id SD\READER and size 100 give medium:7/uid:SD\READER:100. A blank unique id falls back
  // to the trimmed serial joined to the path with an @. Without a usable id the identity is empty
  // even though 7 media were counted, since a count alone cannot tell one drive from another.
  const Case cases[] = {
      {"unique id",
       R"("UniqueId":"USBSTOR\\DISK&VEN_GENERIC&1","SerialNumber":"123")",
       {},
       "uid:USBSTOR\\DISK&VEN_GENERIC&1:100"},
      {"unique id and the count of media", R"("UniqueId":"SD\\READER")", MediumReport::counted(7),
       "medium:7/uid:SD\\READER:100"},
      {"empty unique id: serial and path",
       R"("UniqueId":" ","SerialNumber":" 000000001 ","Path":"\\\\?\\usbstor#disk")",
       {MediumState::NoMedium},
       "serial:000000001@\\\\?\\usbstor#disk:100"},
      {"nothing lasting", R"("UniqueId":null,"SerialNumber":"")", MediumReport::counted(7), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The system disk is number 0, so disk 2 stays in the listing and the first target is the one
    // under test.
    const Result<std::vector<FlashTarget>> targets = enumerate_with(
        std::string(R"({"Number":2,"Size":100,)") + c.members + "}", "0", {{2, c.medium}});
    ASSERT_TRUE(targets);
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_EQ(targets->front().identity, c.identity);
  }
  // Another card of the same size, which Windows calls by the same number.
  const auto identity_of = [](const char* unique_id, std::uint32_t media_seen) {
    // Number and size are fixed, so a difference between two identities can come only from the
    // unique id or the media count. The lambda returns a plain string, so the identity leaves the
    // temporary result before that is destroyed.
    return enumerate_with(std::string(R"({"Number":2,"Size":100,"UniqueId":")") + unique_id + "\"}",
                          "0", {{2, MediumReport::counted(media_seen)}})
        ->front()
        .identity;
  };
  EXPECT_NE(identity_of("CARD-A", 3), identity_of("CARD-B", 3)) << "in another reader";
  // The unique id is the same in both calls, so only the count, 3 against 4, can tell the two
  // cards apart.
  EXPECT_NE(identity_of("READER", 3), identity_of("READER", 4)) << "in the same reader";
  EXPECT_EQ(identity_of("READER", 3), identity_of("READER", 3)) << "the same card";
}

// Once the system drive's disk is known to be 0, the number alone decides. Disk 0 goes although
// its flags are false, and disks 1 and 2 stay although one is marked as boot and the other as
// system disk. If the flags still counted here, both would vanish from the list.
TEST(EnumerateFlashTargetsTest, SystemDiskNumberOverridesTheFlags) {
  const std::string disks =
      R"([{"Number":0,"Size":100,"IsSystem":false,"IsBoot":false},)"
      R"({"Number":1,"Size":100,"IsBoot":true},{"Number":2,"Size":100,"IsSystem":true}])";
  const Result<std::vector<FlashTarget>> targets = enumerate_with(disks, "0");
  ASSERT_TRUE(targets);
  EXPECT_EQ(devices(*targets), (std::vector<std::string>{"PhysicalDrive1", "PhysicalDrive2"}));
}

// This is the fallback for a second script that succeeds but gives no usable number. A disk is
// left out when IsSystem or IsBoot is true; null, false and an absent flag all count as not set.
TEST(EnumerateFlashTargetsTest, WithoutSystemDiskNumberTheFlagsDecide) {
  const std::string disks =
      R"([{"Number":0,"Size":100,"IsSystem":true},{"Number":1,"Size":100,"IsBoot":true},)"
      R"({"Number":2,"Size":100,"IsSystem":null},{"Number":3,"Size":100,"IsBoot":false}])";
  // Text that is no decimal 32-bit number is taken as no answer and not as an error. The last
  // value shows why the range check matters: 4294967296 cut to 32 bits is 0, which would exclude
  // disk 0 alone and offer disk 1, the boot disk. Reading just the leading 0 of 0x1 would do the
  // same.
  for (const std::string system_output : {"", "  ", "C", "-1", "0x1", "4294967296"}) {
    const Result<std::vector<FlashTarget>> targets = enumerate_with(disks, system_output);
    ASSERT_TRUE(targets) << system_output;
    EXPECT_EQ(devices(*targets), (std::vector<std::string>{"PhysicalDrive2", "PhysicalDrive3"}))
        << system_output;
  }
}

// An empty listing is a valid result with no targets. The second script runs all the same, so both
// outputs have to be queued, and the count of two commands fails if an early return is added.
TEST(EnumerateFlashTargetsTest, NoDisksStillAsksForTheSystemDisk) {
  for (const std::string listing : {"", "null", "NULL"}) {
    ScriptedCommandRunner runner;
    runner.then_output(listing).then_output("0");
    FakeDiskDrives drives;
    const Result<std::vector<FlashTarget>> targets = enumerate_flash_targets(runner, drives);
    ASSERT_TRUE(targets);
    EXPECT_TRUE(targets->empty());
    EXPECT_EQ(runner.specs().size(), 2u);
  }
}

// A null, zero or missing size drops the disk quietly, unlike a negative size, which fails the
// whole parse. One byte is enough to be offered. No row sets a flag and no system disk is given,
// so the size is the only reason a disk can be missing here.
TEST(EnumerateFlashTargetsTest, DisksWithoutSizeAreLeftOut) {
  const Result<std::vector<FlashTarget>> targets = enumerate_with(
      R"([{"Number":1,"Size":null},{"Number":2,"Size":0},{"Number":3},{"Number":4,"Size":1}])", "");
  ASSERT_TRUE(targets);
  EXPECT_EQ(devices(*targets), (std::vector<std::string>{"PhysicalDrive4"}));
}

// Rows are parsed before the system disk is asked for, so only one output is queued and only one
// command may have run. Disk 1 is valid but is not offered, because a listing with an unreadable
// row gives an error and no targets.
TEST(EnumerateFlashTargetsTest, BadRowFailsTheWholeListingBeforeTheSystemDiskScript) {
  ScriptedCommandRunner runner;
  runner.then_output(R"([{"Number":1,"Size":100},{"Number":2,"Size":-1}])");
  FakeDiskDrives drives;
  const Result<std::vector<FlashTarget>> targets = enumerate_flash_targets(runner, drives);
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error().kind(), ErrorKind::OutputParse);
  EXPECT_EQ(runner.specs().size(), 1u);
}

// A failed script gives the same message from both entry points. The message takes its detail from
// whichever of the two texts given to then_exit is filled: the first failure has it in the first
// text, the last one only in the second.
TEST(EnumerateFlashTargetsTest, ScriptFailuresEndTheListing) {
  ScriptedCommandRunner listing_fails;
  listing_fails.then_exit(1, "Get-Disk : Access denied");
  FakeDiskDrives drives;
  const Result<std::vector<FlashTarget>> first = enumerate_flash_targets(listing_fails, drives);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Failed to run `powershell`: Get-Disk : Access denied");
  // A fresh runner is needed because the first one has used up its only answer.
  ScriptedCommandRunner reasons_fail;
  reasons_fail.then_exit(1, "Get-Disk : Access denied");
  const Result<std::vector<DiskExclusion>> reasons = excluded_windows_disks(reasons_fail, drives);
  ASSERT_FALSE(reasons);
  EXPECT_EQ(reasons.error().message(), first.error().message());

  // A failed system disk script is an error and does not fall back to the flags; only a script
  // that succeeds without a usable number does that. Disk 1 is valid and still not returned, since
  // the system disk could not be asked for.
  ScriptedCommandRunner system_fails;
  system_fails.then_output(R"({"Number":1,"Size":100})").then_exit(1, "", "boom");
  const Result<std::vector<FlashTarget>> second = enumerate_flash_targets(system_fails, drives);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Failed to run `powershell`: boom");
}

// The display name is the friendly name, the bus type in brackets, a read-only mark if set, and
// the device path. A blank name becomes "Disk" and the number, and a blank or null bus type loses
// its brackets. Other text keeps its spaces, so " Generic SD " leaves two spaces before [USB].
// Classification trims, so the bus " 12 " still gives SdCard.
TEST(EnumerateFlashTargetsTest, DisplayNamesKeepTheNameAsReceived) {
  struct Case {
    std::string row;
    std::string display_name;
    StorageKind kind;
  };
  const std::vector<Case> cases = {
      {R"({"Number":3,"FriendlyName":"   ","Size":1,"BusType":null})",
       "Disk 3 (\\\\.\\PhysicalDrive3)", StorageKind::OtherStorage},
      {R"({"Number":2,"FriendlyName":" Generic SD ","Size":1,"BusType":"USB","IsReadOnly":true})",
       " Generic SD  [USB] [read-only] (\\\\.\\PhysicalDrive2)", StorageKind::LikelySdCard},
      {R"({"Number":5,"Size":1,"BusType":" "})", "Disk 5 (\\\\.\\PhysicalDrive5)",
       StorageKind::OtherStorage},
      {R"({"Number":6,"FriendlyName":"Card","Size":1,"BusType":" 12 ","IsReadOnly":false})",
       "Card [ 12 ] (\\\\.\\PhysicalDrive6)", StorageKind::SdCard},
  };
  for (const Case& c : cases) {
    const Result<std::vector<FlashTarget>> targets = enumerate_with(c.row, "");
    ASSERT_TRUE(targets) << c.row;
    ASSERT_EQ(targets->size(), 1u) << c.row;
    EXPECT_EQ(targets->front().display_name, c.display_name);
    EXPECT_EQ(targets->front().storage_kind, c.kind) << c.row;
  }
}

// An SD or MMC bus decides alone; failing that, an SD word in the name gives LikelySdCard; failing
// that, a USB bus gives UsbStorage and the rest is OtherStorage. The bus may be given as a name or
// as its number in text form.
TEST(ClassifyStorageKindTest, BusTypeThenNameTokensThenUsb) {
  struct Case {
    std::optional<std::string> bus;
    std::optional<std::string> name;
    StorageKind kind;
  };
  // The bus wins over the name, so 13 with "SD Reader" is MmcCard. Names are matched by word, so
  // the letters sd inside ASDF do not count, while SD/MMC/MS and MicroSD_Adapter match although a
  // slash or an underscore joins the words. Secure and Digital count only as two words in that
  // order.
  const std::vector<Case> cases = {
      {" Sd ", std::nullopt, StorageKind::SdCard},
      {"Secure Digital", "Anything", StorageKind::SdCard},
      {"12", std::nullopt, StorageKind::SdCard},
      {"13", "SD Reader", StorageKind::MmcCard},
      {"MMC", std::nullopt, StorageKind::MmcCard},
      {"7", "Kingston DataTraveler", StorageKind::UsbStorage},
      {"USB", "Generic- SD/MMC/MS PRO USB Device", StorageKind::LikelySdCard},
      {"USB", "Secure Digital Reader", StorageKind::LikelySdCard},
      {"USB", "SecureDigital Reader", StorageKind::UsbStorage},
      {"USB", "ASDF Disk", StorageKind::UsbStorage},
      {"USB", "Digital Secure", StorageKind::UsbStorage},
      {"USB", "Transcend microSDXC", StorageKind::LikelySdCard},
      {"SATA", "MicroSD_Adapter", StorageKind::LikelySdCard},
      {std::nullopt, "Card Reader SDHC", StorageKind::LikelySdCard},
      {"NVMe", "Samsung SSD", StorageKind::OtherStorage},
      {std::nullopt, std::nullopt, StorageKind::OtherStorage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_storage_kind(c.bus, c.name), c.kind)
        << c.bus.value_or("<none>") << " / " << c.name.value_or("<none>");
  }
}

TEST(TargetIdentifierTest, ParsesDiskNumbers) {
  for (const std::string text :
       {"PhysicalDrive2", "physicaldrive2", "  PhysicalDrive2\t", "\\\\.\\PhysicalDrive2",
        "\\\\.\\\\\\.\\PhysicalDrive2", "PhysicalDrive+2"}) {
    EXPECT_EQ(parse_disk_number(text), 2u) << text;
  }
  // This is the largest 32-bit value; the rejecting test below uses the next one up.
  EXPECT_EQ(parse_disk_number("PhysicalDrive4294967295"), 4294967295u);
}

// The two messages mark two stages. The first means the text does not begin with an accepted
// spelling of the name, the second that the name fits but what follows is no 32-bit decimal
// number. Letter case is not free: PHYSICALDRIVE2 fails although physicaldrive2 is accepted above.
// A space between name and number is not skipped either.
TEST(TargetIdentifierTest, RejectsOtherIdentifiers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PHYSICALDRIVE2", "invalid Windows target device identifier"},
      {"Disk2", "invalid Windows target device identifier"},
      {"/dev/sdb", "invalid Windows target device identifier"},
      {"PhysicalDrive", "invalid Windows disk number"},
      {"PhysicalDrive-1", "invalid Windows disk number"},
      {"PhysicalDrive 2", "invalid Windows disk number"},
      {"PhysicalDrive2x", "invalid Windows disk number"},
      {"PhysicalDrive4294967296", "invalid Windows disk number"},
  };
  for (const auto& [text, message] : cases) {
    const Result<std::uint32_t> number = parse_disk_number(text);
    ASSERT_FALSE(number) << text;
    EXPECT_EQ(number.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(number.error().text(), message) << text;
  }
}

// The path carries the number and nothing of the way it was written: the spaces, the plus sign,
// the leading zero and the lower case are gone. Different spellings of one disk thus lead to one
// path. Text that is no disk identifier fails here too.
TEST(TargetIdentifierTest, PhysicalDrivePathNormalisesTheIdentifier) {
  EXPECT_EQ(physical_drive_path(" physicaldrive+07 "), "\\\\.\\PhysicalDrive7");
  EXPECT_FALSE(physical_drive_path("Disk7"));
}

// Every disk the system has is either offered or left out with the one rule that did it, which
// diagnose prints for "why is my card not listed?".
TEST(ExcludedWindowsDisksTest, NamesTheRuleThatLeavesEachDiskOut) {
  // The two texts are the outputs of the listing and system disk scripts, in that order. The
  // numbers can include a disk that the listing lacks.
  struct Case {
    const char* name;
    std::string listing;
    std::string system_disk;
    std::map<std::uint32_t, MediumReport> media;
    std::vector<std::uint32_t> numbers;  // the disks the system has
    std::vector<DiskExclusion> excluded;
  };
  const std::string system_drive = "the running system runs from it (it holds the system drive)";
  // Close cases get different reasons. Size 0 is reported as such only when a medium is in; with
  // NoMedium the empty reader is the reason, and a null size has its own text. Disk 5 is known to
  // the system but absent from the listing, which is a reason in itself. The system disk in that
  // case is 9, which matches neither disk, so disk 1 is offered and gets no entry.
  const Case cases[] = {
      {"the system drive's disk, whatever its flags",
       R"({"Number":0,"Size":100,"IsSystem":false})",
       "0",
       {},
       {0},
       {{"PhysicalDrive0", system_drive}}},
      {"no system drive's disk found: the system flag",
       R"([{"Number":0,"Size":100,"IsSystem":true},{"Number":1,"Size":9}])",
       "",
       {},
       {0, 1},
       {{"PhysicalDrive0",
         "the running system runs from it (Windows marks it as the system disk, and the system "
         "drive's own disk was not found)"}}},
      {"no system drive's disk found: the boot flag",
       R"({"Number":1,"Size":100,"IsBoot":true})",
       "C",
       {},
       {1},
       {{"PhysicalDrive1",
         "Windows starts from it (it is marked as the boot disk, and the system drive's own disk "
         "was not found)"}}},
      {"a reader without a card",
       R"({"Number":2,"Size":0})",
       "0",
       {{2, {MediumState::NoMedium}}},
       {2},
       {{"PhysicalDrive2", "it holds no medium: a card reader or slot without a card"}}},
      {"size 0 with a medium in",
       R"({"Number":2,"Size":0})",
       "0",
       {{2, MediumReport::counted(1)}},
       {2},
       {{"PhysicalDrive2", "its size is 0"}}},
      {"no size",
       R"({"Number":3,"Size":null})",
       "0",
       {},
       {3},
       {{"PhysicalDrive3", "it reports no size"}}},
      {"a disk Get-Disk does not show",
       R"({"Number":1,"Size":100})",
       "9",
       {},
       {1, 5},
       {{"PhysicalDrive5",
         "Windows' disk listing (Get-Disk) does not show it, so it is never offered (a disk of a "
         "storage pool, for one)"}}},
      {"a card, offered",
       std::string(kThreeDisks),
       "0",
       {},
       {0, 1, 2},
       {{"PhysicalDrive0", system_drive}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiskDrives drives;
    drives.set_numbers(c.numbers);
    for (const auto& [number, report] : c.media)
      drives.set(number, report);
    ScriptedCommandRunner runner;
    runner.then_output(c.listing).then_output(c.system_disk);
    const Result<std::vector<DiskExclusion>> excluded = excluded_windows_disks(runner, drives);
    ASSERT_TRUE(excluded) << excluded.error().message();
    EXPECT_EQ(*excluded, c.excluded);

    // The listing offers exactly the disks it lists and does not leave out.
    const Result<std::vector<FlashTarget>> offered = enumerate_with(c.listing, c.system_disk);
    ASSERT_TRUE(offered);
    const std::vector<std::string> offered_devices = devices(*offered);
    // Offered and excluded names go into one set, and insert reports a repeat, so a disk that is
    // both offered and excluded fails. Comparing the set with the system's own disks then catches
    // one that is in neither group. For disks 1 and 5, PhysicalDrive1 is offered and
    // PhysicalDrive5 excluded, which together make up the expected set.
    std::set<std::string> accounted(offered_devices.begin(), offered_devices.end());
    for (const DiskExclusion& excluded_disk : c.excluded)
      EXPECT_TRUE(accounted.insert(excluded_disk.disk).second) << excluded_disk.disk;
    std::set<std::string> expected;
    for (const std::uint32_t number : c.numbers)
      expected.insert(target_device_for_disk(number));
    EXPECT_EQ(accounted, expected);
  }
}

}  // namespace
}  // namespace varnok
