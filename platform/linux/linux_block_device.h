#pragma once

#include "core/storage/block_device.h"

namespace varnok {

// Block devices through O_DIRECT|O_SYNC file descriptors (read-only and buffered for the probe);
// geometry from the block-device ioctls and the buffer alignment from the device's queue limits
// in sysfs. Regular files are opened for ReplaceFile only.
class LinuxDeviceOpener final : public DeviceOpener {
 public:
  IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                              DeviceAccess access) override;
};

}  // namespace varnok
