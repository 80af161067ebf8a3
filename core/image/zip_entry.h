#pragma once

#include <filesystem>

#include "core/app/app_error.h"
#include "core/image/image_source.h"

namespace varnok {

// Opens the archive, picks the entry that holds the disk image and checks that it can be read
// straight from the archive file.
Result<ZipEntryChoice> choose_zip_entry(const std::filesystem::path& archive);

}  // namespace varnok
