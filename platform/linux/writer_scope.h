#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/records.h"

namespace varnok {

// Which disks the card writer, running as root, writes for the user who started it. The writer
// decides this itself from what it sees, never from what its caller says:
// - a removable card or a disk on a hot-plug bus, as the listing offers them to anyone;
// - a loop device only when the caller owns the file behind it (a loop over your own file gives
//   you nothing you did not have);
// - a fixed internal disk only when an administrator authorized that flash, asked every time.
// Root itself, as a caller, may write what the listing offers.
//
// A loop device or fixed disk is admitted as the medium it was decided for (its identity): one
// that another medium took the name of since is not.
class WriterScope {
 public:
  // What the scope asks of the system.
  struct Checks {
    // The owner of the file a loop device reads and writes, or why it cannot be told (a file
    // that was deleted or replaced since it was attached, a backing device, a time-out).
    std::function<Result<std::uint32_t>(const std::string& loop_name)> loop_backing_owner;
    // Asks for an administrator's authorization to erase the named disks, shown by `labels`.
    std::function<Status(const std::vector<std::string>& labels)> authorize_fixed_disks;
  };

  // Decides the scope for the targets a request names, out of a listing of every candidate
  // (fixed disks and loop devices included). A named target that is not listed is left out; the
  // flash job then says so in its own words. Fails, saying why, when the caller may not have a
  // named target written.
  static tl::expected<WriterScope, std::string> decide(const std::vector<FlashTarget>& listed,
                                                       const std::vector<std::string>& requested,
                                                       std::uint32_t caller, const Checks& checks);

  // Whether the writer may offer (and so write) `target` in its own listing.
  bool admits(const FlashTarget& target) const;

 private:
  using Medium = std::pair<std::string, std::string>;  // device, identity

  std::set<Medium> decided_;
};

// Whether a kernel name is a loop device's ("loop7").
bool is_loop_device_name(const std::string& device);

}  // namespace varnok
