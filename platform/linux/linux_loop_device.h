#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/app/app_error.h"
#include "platform/linux/linux_block_ioctls.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {

// A loop device over a byte range of another device, standing in for a partition device the
// kernel did not create. It clears itself when its last user goes away: once a mount holds it,
// dropping this object leaves it to the mount, and when nothing took it over it disappears.
class PartitionLoop {
 public:
  static Result<PartitionLoop> attach(const std::filesystem::path& backing, std::uint64_t offset,
                                      std::uint64_t size,
                                      const std::optional<MediumPin>& pin = std::nullopt);

  const std::filesystem::path& path() const { return path_; }

 private:
  PartitionLoop(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace varnok
