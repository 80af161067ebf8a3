#pragma once

#include <cstdint>
#include <optional>

#include "core/app/app_error.h"

namespace varnok {

// Used only when the device does not report its physical sector size.
inline constexpr std::uint64_t kFallbackMinAlignment = 4096;

// What a device reports about itself, before any decision is taken.
struct DeviceMeasurements {
  std::uint32_t logical_sector_size = 0;
  // Signed, as the device reports it; a negative length is refused.
  std::int64_t length_bytes = 0;
  // Absent (or 0) when the device did not say.
  std::optional<std::uint32_t> physical_sector_size;
  // The required byte alignment of transfer buffers (the system's mask + 1), when known.
  std::optional<std::uint64_t> buffer_alignment_requirement;
};

struct RawDiskGeometry {
  std::uint64_t sector_size = 0;
  std::uint64_t buffer_alignment = 0;
  std::uint64_t capacity_bytes = 0;

  bool operator==(const RawDiskGeometry&) const = default;
};

// Turns the measurements into a geometry: refuses a negative length, decides the buffer
// alignment and validates the result.
Result<RawDiskGeometry> geometry_from_measurements(const DeviceMeasurements& measured);

// Fails with "Unsupported raw disk sector geometry" unless both sizes are powers of two within the
// transfer limit, the alignment covers a whole sector and the capacity is whole sectors.
Status validate_raw_disk_geometry(const RawDiskGeometry& geometry);

}  // namespace varnok
