/*
 * Turns what a device reports about itself into the sector size, buffer alignment and capacity
 * that transfers are planned with. The alignment is decided first, and the assembled geometry then
 * passes through the same validation that other callers can run on one of their own. Numbers that
 * do not fit come back as InvalidData, an alignment that cannot be derived as Unsupported.
 */
#include "core/storage/disk_geometry.h"

#include <algorithm>
#include <bit>

#include "core/storage/aligned_span.h"

namespace varnok {
namespace {

AppError invalid_data(const char* text) {
  return AppError::io(IoError::custom(IoKind::InvalidData, text));
}

// A reported physical sector size wins, raised to the system's requirement: 512 with a requirement
// of 4096 gives 4096. Without it the requirement must be known, and the result is never below
// kFallbackMinAlignment: logical 512 with requirement 1 also gives 4096.
Result<std::uint64_t> decide_buffer_alignment(const DeviceMeasurements& measured) {
  const std::uint32_t physical = measured.physical_sector_size.value_or(0);
  const auto& requirement = measured.buffer_alignment_requirement;
  if (physical != 0)
    return std::max<std::uint64_t>(physical, requirement.value_or(0));
  if (!requirement) {
    return fail(AppError::io(IoError::custom(
        IoKind::Unsupported, "Cannot determine the raw disk's required buffer alignment")));
  }
  return std::max(
      {std::uint64_t{measured.logical_sector_size}, kFallbackMinAlignment, *requirement});
}

bool is_power_of_two_up_to_limit(std::uint64_t value) {
  return std::has_single_bit(value) && value <= max_transfer_bytes;
}

}  // namespace

Status validate_raw_disk_geometry(const RawDiskGeometry& geometry) {
  // The order matters: has_single_bit refuses 0, so the modulo below is not reached with a zero
  // sector size.
  const bool valid = is_power_of_two_up_to_limit(geometry.sector_size) &&
                     is_power_of_two_up_to_limit(geometry.buffer_alignment) &&
                     geometry.buffer_alignment >= geometry.sector_size &&
                     geometry.capacity_bytes > 0 &&
                     geometry.capacity_bytes % geometry.sector_size == 0;
  if (!valid)
    return fail(invalid_data("Unsupported raw disk sector geometry"));
  return {};
}

Result<RawDiskGeometry> geometry_from_measurements(const DeviceMeasurements& measured) {
  // Must come before the cast to unsigned: -512 would become a huge multiple of 512 and pass the
  // validation.
  if (measured.length_bytes < 0)
    return fail(invalid_data("Invalid raw disk capacity"));
  auto alignment = decide_buffer_alignment(measured);
  if (!alignment)
    return fail(alignment.error());
  const RawDiskGeometry geometry{measured.logical_sector_size, *alignment,
                                 static_cast<std::uint64_t>(measured.length_bytes)};
  if (auto valid = validate_raw_disk_geometry(geometry); !valid)
    return fail(valid.error());
  return geometry;
}

}  // namespace varnok
