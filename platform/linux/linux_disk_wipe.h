#pragma once

#include <filesystem>

#include "core/app/app_error.h"

namespace varnok {

// Removes what makes the system recognise the disk's old content: the signatures of partition
// tables and file systems libblkid knows, and the first and last MiB (both GPT headers, the MBR
// and the usual superblock places). `fd` is open for writing; the data is flushed.
Status wipe_disk_signatures(int fd, const std::filesystem::path& path);

}  // namespace varnok
