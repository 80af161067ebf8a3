/*
 * Fixes the commands and results of the steps around a flashed Windows disk: cleaning and
 * rescanning it, finding its FAT partition, mounting that and removing drive letters. Where
 * commands are run, ScriptedCommandRunner hands out prepared answers in call order and records
 * what was sent, so no real disk is touched. The disk:partition text from find_fat_partition is
 * the form that mount_partition takes. Retry pauses go to RecordingSleeper, which lets the tests
 * check them without waiting.
 */
#include "core/storage/disk_preparation.h"

#include <gtest/gtest.h>

#include <variant>

#include "support/scripted_command_runner.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSleeper;
using testing::ScriptedCommandRunner;

// These match the error's text(), without the "Invalid input: " prefix that message() puts in
// front.
constexpr std::string_view kNoFat = "no FAT partition found on flashed disk";
constexpr std::string_view kManyFat = "multiple FAT partitions found on flashed disk";

TEST(DiskPreparationTest, DiskpartScriptsAreSentVerbatim) {
  ScriptedCommandRunner runner;
  // One answer is used per process started, not per script line: the five lines of the clean
  // script are a single diskpart run.
  runner.then_output("").then_output("");
  ASSERT_TRUE(clean_disk(runner, 2));
  ASSERT_TRUE(rescan_disks(runner));
  // The order matters to diskpart: select comes first because the later commands act on the
  // selected disk, and the read-only attribute has to go before clean can write. noerr lets the
  // script continue if the online command fails.
  EXPECT_EQ(runner.scripts(), (std::vector<std::string>{"select disk 2\nattributes disk clear "
                                                        "readonly\nonline disk noerr\nclean\n"
                                                        "rescan\n",
                                                        "rescan\n"}));
  EXPECT_EQ(runner.specs().at(0).program, "diskpart");
}

TEST(DiskPreparationTest, CleanFailureCarriesWhatDiskpartPrinted) {
  ScriptedCommandRunner runner;
  // This exit code is above 2147483647, so it would not fit a signed 32-bit integer. Standard
  // error is empty here, and the detail comes from standard output.
  runner.then_exit(2147942405u, "",
                   "\r\nDiskPart has encountered an error: Access is denied.\r\nSee the System "
                   "Event Log for more information.\r\n");
  const Status result = clean_disk(runner, 2);
  ASSERT_FALSE(result);
  // Line breaks at both ends are trimmed, while the one between the two sentences stays.
  EXPECT_EQ(result.error().message(),
            "Failed to run `diskpart`: DiskPart has encountered an error: Access is denied.\r\nSee "
            "the System Event Log for more information.");
}

TEST(FindFatPartitionTest, SendsThePartitionListingScriptForTheDisk) {
  ScriptedCommandRunner runner;
  runner.then_output(R"([{"PartitionNumber":1,"FileSystem":"FAT32"},)"
                     R"({"PartitionNumber":2,"FileSystem":"ext4"}])");
  RecordingSleeper sleeper;
  // The 2 is taken from the disk name PhysicalDrive2 and the 1 from the PartitionNumber of the
  // FAT32 entry. The ext4 entry does not make the result ambiguous.
  EXPECT_EQ(find_fat_partition(runner, sleeper, "PhysicalDrive2"), "2:1");
  EXPECT_EQ(runner.scripts().at(0),
            "$ErrorActionPreference='Stop'; $diskNumber = 2; $parts = Get-Partition -DiskNumber "
            "$diskNumber -ErrorAction SilentlyContinue | ForEach-Object { $volume = $_ | "
            "Get-Volume -ErrorAction SilentlyContinue; [PSCustomObject]@{ PartitionNumber = "
            "$_.PartitionNumber; FileSystem = if ($volume) { $volume.FileSystem } else { $null } "
            "} }; $parts | ConvertTo-Json -Compress");
  // A match on the first attempt must not cost a pause.
  EXPECT_TRUE(sleeper.pauses.empty());
}

TEST(FindFatPartitionTest, OnlyFileSystemsStartingWithFatQualify) {
  // ConvertTo-Json writes a lone partition as a bare object and several as an array, so both
  // shapes have to parse. The file system name is trimmed and compared without regard to case.
  // exFAT contains FAT but does not start with it, and a null or absent name is passed over.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"PartitionNumber":3,"FileSystem":" fat32 "})", "7:3"},
      {R"([{"PartitionNumber":1,"FileSystem":"exFAT"},{"PartitionNumber":2,"FileSystem":"FAT"}])",
       "7:2"},
      {R"([{"PartitionNumber":1,"FileSystem":null},{"PartitionNumber":2},)"
       R"({"PartitionNumber":4,"FileSystem":"FAT16"},{"PartitionNumber":5,"FileSystem":"NTFS"}])",
       "7:4"},
  };
  for (const auto& [output, identifier] : cases) {
    ScriptedCommandRunner runner;
    runner.then_output(output);
    RecordingSleeper sleeper;
    EXPECT_EQ(find_fat_partition(runner, sleeper, "\\\\.\\PhysicalDrive7"), identifier) << output;
  }
}

TEST(FindFatPartitionTest, RetriesOnlyWhileThePartitionIsMissingOrAmbiguous) {
  struct Case {
    std::vector<std::string> outputs;                      // one per attempt
    // The two alternatives have different types, so the one that is held tells the loop whether to
    // expect success or failure.
    std::variant<std::string, std::string_view> expected;  // identifier, or error text
    std::size_t pauses;
  };
  const std::string two_fat =
      R"([{"PartitionNumber":1,"FileSystem":"FAT32"},{"PartitionNumber":2,"FileSystem":"FAT"}])";
  const std::string found = R"({"PartitionNumber":1,"FileSystem":"FAT32"})";
  // Empty output and null both mean that no partition is listed yet, so the first case succeeds on
  // its third attempt after two pauses. The other two use up all ten attempts with nine pauses,
  // because nothing is waited for after the last one. At 500 ms each that is 4.5 seconds.
  const std::vector<Case> cases = {
      {{"", "null", found}, std::string("1:1"), 2},
      {std::vector<std::string>(10, ""), kNoFat, 9},
      {std::vector<std::string>(10, two_fat), kManyFat, 9},
  };
  for (const Case& c : cases) {
    ScriptedCommandRunner runner;
    for (const std::string& output : c.outputs)
      runner.then_output(output);
    RecordingSleeper sleeper;
    const Result<std::string> result = find_fat_partition(runner, sleeper, "PhysicalDrive1");
    if (const auto* identifier = std::get_if<std::string>(&c.expected)) {
      EXPECT_EQ(result, *identifier);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(result.error().text(), std::get<std::string_view>(c.expected));
    }
    // Equal counts show that the search stops at the first match and does not go beyond ten
    // attempts.
    EXPECT_EQ(runner.specs().size(), c.outputs.size());
    EXPECT_EQ(sleeper.pauses, std::vector<std::chrono::milliseconds>(c.pauses, 500ms));
  }
}

TEST(FindFatPartitionTest, ScriptAndJsonFailuresAreNotRetried) {
  ScriptedCommandRunner failing;
  failing.then_exit(1, "Get-Partition : Access denied");
  // Shared by both failures, so the check at the end covers the two of them.
  RecordingSleeper sleeper;
  const Result<std::string> script_failure = find_fat_partition(failing, sleeper, "PhysicalDrive1");
  ASSERT_FALSE(script_failure);
  EXPECT_EQ(script_failure.error().kind(), ErrorKind::CommandFailed);

  ScriptedCommandRunner garbled;
  // This is valid JSON, but the number is a string. It must be reported as a parse error and not
  // taken for a missing partition, which would be retried.
  garbled.then_output(R"({"PartitionNumber":"one"})");
  const Result<std::string> json_failure = find_fat_partition(garbled, sleeper, "PhysicalDrive1");
  ASSERT_FALSE(json_failure);
  EXPECT_EQ(json_failure.error().kind(), ErrorKind::OutputParse);
  EXPECT_TRUE(sleeper.pauses.empty());
}

TEST(PartitionIdentifierTest, AcceptsTwoUnsignedNumbers) {
  // The disk number comes first and the partition number second. A leading plus sign is accepted
  // on either.
  EXPECT_EQ(parse_partition_identifier("2:1"), (WindowsPartitionAddress{2, 1}));
  EXPECT_EQ(parse_partition_identifier("+2:+1"), (WindowsPartitionAddress{2, 1}));
  // Both parts must be present and numeric from end to end: a third part, a leading space or a
  // minus sign makes the whole text invalid.
  for (const std::string bad : {"2", "2:1:0", "2:x", ":1", "2:", "", " 2:1", "-2:1"}) {
    const Result<WindowsPartitionAddress> parsed = parse_partition_identifier(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "Invalid input: invalid partition identifier");
  }
}

TEST(MountPartitionTest, SendsTheMountScriptAndAnswersTheRoot) {
  ScriptedCommandRunner runner;
  runner.then_output("F:\\\r\n");
  // The line break that PowerShell adds is trimmed, while the backslash of the root stays.
  EXPECT_EQ(mount_partition(runner, "2:1"), "F:\\");
  // A partition that has a drive letter keeps it. Otherwise the script looks for the first free
  // letter among the character codes 68 to 90, which are D to Z. Letters held by volumes, by other
  // drives or by mapped network disks count as used, and if none is left the script throws.
  EXPECT_EQ(
      runner.scripts().at(0),
      "$ErrorActionPreference='Stop'; $diskNumber=2; $partitionNumber=1; $partition = "
      "Get-Partition -DiskNumber $diskNumber -PartitionNumber $partitionNumber -ErrorAction Stop; "
      "$volume = $partition | Get-Volume -ErrorAction SilentlyContinue; $driveLetter = if "
      "($volume) { $volume.DriveLetter } else { $null }; if (-not $driveLetter) { $used = "
      "@(Get-Volume -ErrorAction SilentlyContinue | Where-Object DriveLetter | ForEach-Object { "
      "$_.DriveLetter.ToString().ToUpper() }) + @([System.IO.DriveInfo]::GetDrives() | "
      "ForEach-Object { $_.Name.Substring(0,1).ToUpper() }) + @(Get-CimInstance "
      "Win32_MappedLogicalDisk -ErrorAction SilentlyContinue | ForEach-Object { "
      "$_.DeviceID.Substring(0,1).ToUpper() }); $free = (68..90 | ForEach-Object { "
      "([char]$_).ToString() } | Where-Object { $used -notcontains $_ } | Select-Object -First "
      "1); if (-not $free) { throw 'No available drive letter for FAT partition.' }; "
      "Add-PartitionAccessPath -DiskNumber $diskNumber -PartitionNumber $partitionNumber "
      "-DriveLetter $free -ErrorAction Stop; $driveLetter = $free }; Write-Output ($driveLetter "
      "+ ':\\')");
}

TEST(MountPartitionTest, FailuresAndEmptyOutput) {
  ScriptedCommandRunner empty;
  // Output of nothing but white space counts as not mounted even though the command succeeded.
  empty.then_output(" \r\n");
  const Result<std::string> unmounted = mount_partition(empty, "+2:1");
  ASSERT_FALSE(unmounted);
  // The message quotes the identifier as the caller wrote it, with its plus sign, and not the
  // parsed numbers.
  EXPECT_EQ(unmounted.error().message(), "Invalid input: partition `+2:1` is not mounted");

  ScriptedCommandRunner no_letter;
  no_letter.then_exit(1,
                      "No available drive letter for FAT partition.\r\nAt line:1 char:512\r\n+ "
                      "throw 'No available drive letter for FAT partition.'");
  const Result<std::string> thrown = mount_partition(no_letter, "2:1");
  ASSERT_FALSE(thrown);
  // text() names the program that failed, and detail() holds what it printed.
  EXPECT_EQ(thrown.error().text(), "powershell");
  EXPECT_NE(thrown.error().detail().find("No available drive letter for FAT partition."),
            std::string::npos);

  // The identifier is parsed before anything runs, so a malformed one fails with no command sent.
  ScriptedCommandRunner untouched;
  EXPECT_FALSE(mount_partition(untouched, "2"));
  EXPECT_TRUE(untouched.specs().empty());
}

TEST(SafelyUnmountTest, RemovesDriveLettersThenRescans) {
  ScriptedCommandRunner runner;
  runner.then_output("").then_output("DiskPart successfully scanned your configuration.");
  ASSERT_TRUE(safely_unmount(runner, "PhysicalDrive3"));
  // The letters are removed first and the rescan follows as a separate diskpart run. Partitions
  // without a letter are passed over, so a disk that has none gives no error.
  EXPECT_EQ(runner.scripts(),
            (std::vector<std::string>{
                "$ErrorActionPreference='Stop'; $diskNumber=3; Get-Partition -DiskNumber "
                "$diskNumber -ErrorAction SilentlyContinue | ForEach-Object { if "
                "($_.DriveLetter) { Remove-PartitionAccessPath -DiskNumber $diskNumber "
                "-PartitionNumber $_.PartitionNumber -AccessPath ($_.DriveLetter + ':\\') "
                "-ErrorAction Stop | Out-Null } }",
                "rescan\n"}));
  EXPECT_EQ(runner.specs().at(0).program, "powershell");
  EXPECT_EQ(runner.specs().at(1).program, "diskpart");
}

TEST(SafelyUnmountTest, RemovalFailureSkipsTheRescan) {
  ScriptedCommandRunner runner;
  runner.then_exit(1, "Get-Partition : Invalid object");
  const Status result = safely_unmount(runner, "PhysicalDrive3");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::CommandFailed);
  // Just the PowerShell call was made: its failure is returned at once, and diskpart is not
  // started.
  EXPECT_EQ(runner.specs().size(), 1u);
}

}  // namespace
}  // namespace varnok
