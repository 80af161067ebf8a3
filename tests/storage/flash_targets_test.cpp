#include "core/storage/flash_targets.h"

#include <gtest/gtest.h>

#include "core/storage/json_rows.h"
#include "core/storage/target_identifier.h"
#include "core/storage/windows_disk.h"
#include "support/scripted_command_runner.h"

namespace varnok {
namespace {

using testing::ScriptedCommandRunner;

// Captured from Get-Disk on a laptop with an NVMe system disk, a USB card reader and an SD slot.
constexpr std::string_view kThreeDisks =
    R"([{"Number":0,"FriendlyName":"Samsung SSD 980 PRO 1TB","Size":1000204886016,"BusType":"NVMe","IsSystem":true,"IsBoot":true,"IsReadOnly":false},)"
    R"({"Number":1,"FriendlyName":"Generic- SD/MMC/MS PRO USB Device","Size":31914983424,"BusType":"USB","IsSystem":false,"IsBoot":false,"IsReadOnly":false},)"
    R"({"Number":2,"FriendlyName":"SDXC Card","Size":63864569856,"BusType":"SD","IsSystem":false,"IsBoot":false,"IsReadOnly":false}])";

std::vector<std::string> devices(const std::vector<FlashTarget>& targets) {
  std::vector<std::string> result;
  for (const FlashTarget& target : targets)
    result.push_back(target.device);
  return result;
}

Result<std::vector<FlashTarget>> enumerate_with(std::string_view listing,
                                                std::string_view system_disk) {
  ScriptedCommandRunner runner;
  runner.then_output(std::string(listing)).then_output(std::string(system_disk));
  return enumerate_flash_targets(runner);
}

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
    ASSERT_TRUE(rows) << text << ": " << rows.error().message();
    std::vector<std::uint32_t> read;
    for (const WindowsDisk& row : *rows)
      read.push_back(row.number);
    EXPECT_EQ(read, numbers) << text;
  }
}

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
    EXPECT_TRUE(rows.error().text().starts_with("invalid JSON output: ")) << rows.error().text();
  }
}

TEST(EnumerateFlashTargetsTest, RunsTheListingThenTheSystemDiskScriptVerbatim) {
  ScriptedCommandRunner runner;
  runner.then_output(std::string(kThreeDisks)).then_output("0\r\n");
  const Result<std::vector<FlashTarget>> targets = enumerate_flash_targets(runner);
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
  EXPECT_EQ(*targets, (std::vector<FlashTarget>{
                          {"PhysicalDrive1",
                           "Generic- SD/MMC/MS PRO USB Device [USB] (\\\\.\\PhysicalDrive1)",
                           31914983424, StorageKind::LikelySdCard, "", true},
                          {"PhysicalDrive2", "SDXC Card [SD] (\\\\.\\PhysicalDrive2)", 63864569856,
                           StorageKind::SdCard, "", true}}));
}

// Disk numbers are handed on to the next disk; the identity must tell the two apart, and say
// nothing where Windows names the disk in no lasting way.
TEST(EnumerateFlashTargetsTest, IdentityNamesTheDiskNotItsNumber) {
  struct Case {
    const char* name;
    const char* members;
    std::string identity;
  };
  const Case cases[] = {
      {"unique id", R"("UniqueId":"USBSTOR\\DISK&VEN_GENERIC&1","SerialNumber":"123")",
       "uid:USBSTOR\\DISK&VEN_GENERIC&1:100"},
      {"empty unique id: serial and path",
       R"("UniqueId":" ","SerialNumber":" 000000001 ","Path":"\\\\?\\usbstor#disk")",
       "serial:000000001@\\\\?\\usbstor#disk:100"},
      {"nothing lasting", R"("UniqueId":null,"SerialNumber":"")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<FlashTarget>> targets =
        enumerate_with(std::string(R"({"Number":2,"Size":100,)") + c.members + "}", "0");
    ASSERT_TRUE(targets);
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_EQ(targets->front().identity, c.identity);
  }
  // Another card of the same size in the same reader, which Windows calls by the same number.
  const auto identity_of = [](const char* unique_id) {
    return enumerate_with(std::string(R"({"Number":2,"Size":100,"UniqueId":")") + unique_id + "\"}",
                          "0")
        ->front()
        .identity;
  };
  EXPECT_NE(identity_of("CARD-A"), identity_of("CARD-B"));
}

TEST(EnumerateFlashTargetsTest, SystemDiskNumberOverridesTheFlags) {
  const std::string disks =
      R"([{"Number":0,"Size":100,"IsSystem":false,"IsBoot":false},)"
      R"({"Number":1,"Size":100,"IsBoot":true},{"Number":2,"Size":100,"IsSystem":true}])";
  const Result<std::vector<FlashTarget>> targets = enumerate_with(disks, "0");
  ASSERT_TRUE(targets);
  EXPECT_EQ(devices(*targets), (std::vector<std::string>{"PhysicalDrive1", "PhysicalDrive2"}));
}

TEST(EnumerateFlashTargetsTest, WithoutSystemDiskNumberTheFlagsDecide) {
  const std::string disks =
      R"([{"Number":0,"Size":100,"IsSystem":true},{"Number":1,"Size":100,"IsBoot":true},)"
      R"({"Number":2,"Size":100,"IsSystem":null},{"Number":3,"Size":100,"IsBoot":false}])";
  for (const std::string system_output : {"", "  ", "C", "-1", "0x1", "4294967296"}) {
    const Result<std::vector<FlashTarget>> targets = enumerate_with(disks, system_output);
    ASSERT_TRUE(targets) << system_output;
    EXPECT_EQ(devices(*targets), (std::vector<std::string>{"PhysicalDrive2", "PhysicalDrive3"}))
        << system_output;
  }
}

TEST(EnumerateFlashTargetsTest, NoDisksStillAsksForTheSystemDisk) {
  for (const std::string listing : {"", "null", "NULL"}) {
    ScriptedCommandRunner runner;
    runner.then_output(listing).then_output("0");
    const Result<std::vector<FlashTarget>> targets = enumerate_flash_targets(runner);
    ASSERT_TRUE(targets);
    EXPECT_TRUE(targets->empty());
    EXPECT_EQ(runner.specs().size(), 2u);
  }
}

TEST(EnumerateFlashTargetsTest, DisksWithoutSizeAreLeftOut) {
  const Result<std::vector<FlashTarget>> targets = enumerate_with(
      R"([{"Number":1,"Size":null},{"Number":2,"Size":0},{"Number":3},{"Number":4,"Size":1}])", "");
  ASSERT_TRUE(targets);
  EXPECT_EQ(devices(*targets), (std::vector<std::string>{"PhysicalDrive4"}));
}

TEST(EnumerateFlashTargetsTest, BadRowFailsTheWholeListingBeforeTheSystemDiskScript) {
  ScriptedCommandRunner runner;
  runner.then_output(R"([{"Number":1,"Size":100},{"Number":2,"Size":-1}])");
  const Result<std::vector<FlashTarget>> targets = enumerate_flash_targets(runner);
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error().kind(), ErrorKind::OutputParse);
  EXPECT_EQ(runner.specs().size(), 1u);
}

TEST(EnumerateFlashTargetsTest, ScriptFailuresEndTheListing) {
  ScriptedCommandRunner listing_fails;
  listing_fails.then_exit(1, "Get-Disk : Access denied");
  const Result<std::vector<FlashTarget>> first = enumerate_flash_targets(listing_fails);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Failed to run `powershell`: Get-Disk : Access denied");

  ScriptedCommandRunner system_fails;
  system_fails.then_output(R"({"Number":1,"Size":100})").then_exit(1, "", "boom");
  const Result<std::vector<FlashTarget>> second = enumerate_flash_targets(system_fails);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Failed to run `powershell`: boom");
}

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

TEST(ClassifyStorageKindTest, BusTypeThenNameTokensThenUsb) {
  struct Case {
    std::optional<std::string> bus;
    std::optional<std::string> name;
    StorageKind kind;
  };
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
  EXPECT_EQ(parse_disk_number("PhysicalDrive4294967295"), 4294967295u);
}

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

TEST(TargetIdentifierTest, PhysicalDrivePathNormalisesTheIdentifier) {
  EXPECT_EQ(physical_drive_path(" physicaldrive+07 "), "\\\\.\\PhysicalDrive7");
  EXPECT_FALSE(physical_drive_path("Disk7"));
}

}  // namespace
}  // namespace varnok
