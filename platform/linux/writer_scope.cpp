/*
 * Turns a request into a set of (device, identity) pairs and later tests targets against it.
 * WriterScope::decide looks up each requested name in the listing, settles loop devices one at a
 * time and gathers fixed disks for a single authorization at the end. WriterScope::admits consults
 * the set for loop devices and fixed disks.
 */
#include "platform/linux/writer_scope.h"

#include <algorithm>

namespace varnok {
namespace {

constexpr std::uint32_t kRootUid = 0;

std::string label_of(const FlashTarget& target) {
  return target.display_name.empty() ? target.device : target.display_name;
}

}  // namespace

bool is_loop_device_name(const std::string& device) {
  // The length test rejects a bare "loop", for which all_of over no characters would be true;
  // "loop7p1" fails on the 'p'.
  return device.starts_with("loop") && device.size() > 4 &&
         std::all_of(device.begin() + 4, device.end(), [](char c) { return c >= '0' && c <= '9'; });
}

tl::expected<WriterScope, std::string> WriterScope::decide(
    const std::vector<FlashTarget>& listed, const std::vector<std::string>& requested,
    std::uint32_t caller, const Checks& checks) {
  WriterScope scope;
  std::vector<std::string> fixed_labels;
  for (const std::string& device : requested) {
    const auto target = std::find_if(listed.begin(), listed.end(),
                                     [&](const FlashTarget& t) { return t.device == device; });
    if (target == listed.end())
      continue;
    const bool loop = is_loop_device_name(device);
    if (!loop && target->removable)
      continue;
    // Recorded before the checks: when one fails, the scope is discarded with this entry.
    scope.decided_.emplace(target->device, target->identity);
    if (caller == kRootUid)
      continue;
    if (!loop) {
      fixed_labels.push_back(label_of(*target));
      continue;
    }
    const Result<std::uint32_t> owner = checks.loop_backing_owner(device);
    if (!owner) {
      return tl::unexpected("cannot tell whose file the loop device " + device +
                            " writes to: " + owner.error().message());
    }
    if (*owner != caller) {
      return tl::unexpected("the loop device " + device +
                            " writes to a file that is not yours; only a loop device over your "
                            "own file is written for you");
    }
  }
  // Asked after the loop, so a refused loop device ends the call before any password is requested.
  if (!fixed_labels.empty()) {
    if (Status authorized = checks.authorize_fixed_disks(fixed_labels); !authorized)
      return tl::unexpected(authorized.error().message());
  }
  return scope;
}

bool WriterScope::admits(const FlashTarget& target) const {
  if (target.removable && !is_loop_device_name(target.device))
    return true;
  return decided_.contains({target.device, target.identity});
}

}  // namespace varnok
