/*
 * Feeds arbitrary script output to the JSON row parsers and to the code that turns disk listings
 * into flash targets. A replaying runner takes the place of PowerShell and fuzzed drives answer
 * the questions about media, so no process or disk is involved. An accepted target list must hold
 * neither a disk without a size nor the system disk.
 */
#include <utility>
#include <vector>

#include "core/storage/flash_targets.h"
#include "core/storage/json_rows.h"
#include "core/storage/target_identifier.h"
#include "core/storage/windows_disk.h"
#include "core/storage/windows_partition.h"
#include "fuzz_support.h"

namespace {

// Answers the disk-listing script with one text and the system-disk script with another.
class ReplayingRunner final : public varnok::CommandRunner {
 public:
  ReplayingRunner(std::string disks, std::string system_disk)
      : disks_(std::move(disks)), system_disk_(std::move(system_disk)) {}

  varnok::Result<varnok::CommandOutput> run(const varnok::CommandSpec& spec) override {
    // The script text is the last argument. Testing for an empty list first keeps `back()` valid,
    // and such a call gets the system-disk text.
    const bool lists_disks =
        !spec.arguments.empty() && spec.arguments.back().find("Get-Disk") != std::string::npos;
    return varnok::CommandOutput{0, lists_disks ? disks_ : system_disk_, ""};
  }

 private:
  std::string disks_;
  std::string system_disk_;
};

}  // namespace

// What PowerShell printed for the disk listing, the partition listing and the system disk.
// Drives whose media reports come from the input: counted, empty or silent, in any mix.
class FuzzedDrives final : public varnok::DiskDrives {
 public:
  explicit FuzzedDrives(std::vector<std::uint8_t> reports) : reports_(std::move(reports)) {}
  std::vector<std::uint32_t> disk_numbers() override {
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t number = 0; number < reports_.size(); ++number)
      numbers.push_back(number);
    return numbers;
  }
  varnok::MediumReport medium(std::uint32_t disk_number) override {
    // The remainder picks the answer: 6 gives the default report, 7 gives no medium and 8 gives
    // counted(8). A number beyond the list acts like a report of 0, so `counted` is never called
    // with zero.
    const std::uint8_t report = disk_number < reports_.size() ? reports_[disk_number] : 0;
    switch (report % 3) {
      case 0:
        return {};
      case 1:
        return {varnok::MediumState::NoMedium, 0};
      default:
        return varnok::MediumReport::counted(report);
    }
  }

 private:
  std::vector<std::uint8_t> reports_;
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnok::fuzz::require;
  FuzzedDataProvider input(data, size);
  const std::string system_disk = input.ConsumeRandomLengthString(24);
  // At most eight drives, numbered from 0, one per byte; the listing gets what is left over.
  FuzzedDrives drives(input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 8)));
  const std::string listing = input.ConsumeRemainingBytesAsString();

  (void)varnok::parse_json_rows<varnok::WindowsPartition>(listing);
  (void)varnok::parse_json_rows<varnok::WindowsDisk>(listing);

  ReplayingRunner runner(listing, system_disk);
  const auto system_number = varnok::find_system_disk_number(runner);
  // Two layers: the outer result says whether the lookup worked, the inner optional whether it
  // named a disk. The loop below dereferences the outer one without asking again.
  require(system_number.has_value(), "a successful script always names a disk or none");
  (void)varnok::excluded_windows_disks(runner, drives);
  const auto targets = varnok::enumerate_flash_targets(runner, drives);
  if (!targets)
    return 0;
  for (const varnok::FlashTarget& target : *targets) {
    require(target.size_bytes > 0, "a disk without a size is never offered");
    require(!*system_number || target.device != varnok::target_device_for_disk(**system_number),
            "the system disk is never offered");
  }
  return 0;
}
