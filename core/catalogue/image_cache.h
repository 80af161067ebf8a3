#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app/records.h"
#include "core/catalogue/catalogue_services.h"

namespace varnok {

// The folder that holds downloaded images, chosen afresh on every call: the user's Downloads
// folder if it exists, else the program's folder, else the working folder, else ".".
std::filesystem::path image_cache_dir(const CacheEnvironment& environment);

// The folder downloads go to: image_cache_dir, or, where the environment allows only the
// Downloads folder, that folder or an error that names it.
Result<std::filesystem::path> image_cache_folder(const CacheEnvironment& environment);

// The body of `list_cached_varnok_versions`: which requested versions have a usable image in
// the cache, and which only a partial download to resume. Never fails; with no cache folder
// nothing is cached.
CachedVarnokVersions list_cached_versions(const std::vector<DownloadVersionRequest>& requests,
                                          const CacheEnvironment& environment,
                                          const ImageInspector& inspect);

// The images the downloads left in the cache folder, found by their file names alone: what can be
// told without the catalogue, which alone knows the version each belongs to.
struct CachedImageFiles {
  std::filesystem::path folder;
  // Complete, usable images.
  std::vector<std::filesystem::path> downloaded;
  // Downloads that stopped part way, by the name the image will have once complete.
  std::vector<std::filesystem::path> resumable;
};

// Lists the cache folder's images, each kind sorted by name: the files named as downloads name
// them ("varnok..." with an image ending), complete when `inspect` takes them, or partial.
// Fails without a cache folder or when it cannot be read.
Result<CachedImageFiles> list_cached_image_files(const CacheEnvironment& environment,
                                                 const ImageInspector& inspect);

// The body of `find_default_varnok_image_path`: the first image file beside the program whose
// name starts with "varnok", or nothing if there is none or the folder cannot be read.
std::optional<std::string> find_default_image(const CacheEnvironment& environment,
                                              const ImageFormatDetector& detect_format);

}  // namespace varnok
