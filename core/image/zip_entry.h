#pragma once

#include <filesystem>

#include "core/app/app_error.h"
#include "core/image/image_handle.h"
#include "core/image/image_source.h"

namespace varnok {

// Reads the archive's directory from its open file, picks the entry that holds the disk image
// and checks that it can be read straight from the archive file. `path` names it in messages.
Result<ZipEntryChoice> choose_zip_entry(const SharedImageHandle& file,
                                        const std::filesystem::path& path);

}  // namespace varnok
