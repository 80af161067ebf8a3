/*
 * Chooses the folder for downloaded images and reports which images are already there. Both
 * listings ask image_cache_folder on each call, so the choice is not remembered. One listing works
 * from requested versions to expected file names, the other from the names on disk back to images;
 * both count an image as complete when `inspect` accepts it and as resumable when a non-empty
 * partial file exists. The search for a default image looks beside the executable instead and
 * relies on the format detector.
 */
#include "core/catalogue/image_cache.h"

#include <algorithm>

#include "core/app/utf8.h"
#include "core/catalogue/cache_naming.h"
#include "core/catalogue/http_client.h"

namespace varnok {
namespace {

// A lookup that is not set answers like one that found nothing, so callers have a single case to
// handle.
std::optional<std::filesystem::path> lookup(const PathLookup& path_lookup) {
  return path_lookup ? path_lookup() : std::nullopt;
}

std::optional<std::filesystem::path> executable_folder(const CacheEnvironment& environment) {
  const std::optional<std::filesystem::path> executable = lookup(environment.executable_path);
  // A bare file name has no parent, and its parent_path would be an empty path; treating it as
  // unknown lets callers move on to their next choice.
  if (!executable || !executable->has_parent_path())
    return std::nullopt;
  return executable->parent_path();
}

bool starts_with_varnok(const std::filesystem::path& file_name) {
  // Lossy text: a name the narrow encoding cannot hold must not end the search.
  const std::string name = path_text(file_name);
  if (name.size() < 6)
    return false;
  std::string lower = name.substr(0, 6);
  // Only ASCII letters are folded, whatever the locale, so "Varnok" and "VARNOK" both match.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "varnok";
}

// A name the cache's downloads give an image.
bool is_downloaded_image_name(const std::filesystem::path& file_name) {
  return starts_with_varnok(file_name) && !image_suffix_of(path_text(file_name)).empty();
}

AppError unreadable_folder(const std::filesystem::path& folder, const std::error_code& error) {
  return AppError::io(IoError::from_os(error.value(), IoKind::Other,
                                       "cannot read the image folder " + path_text(folder)));
}

}  // namespace

std::filesystem::path image_cache_dir(const CacheEnvironment& environment) {
  std::error_code error;
  if (const auto downloads = lookup(environment.downloads_folder)) {
    // With an error code the test does not throw: a folder that cannot be examined counts as
    // missing and the next choice is tried.
    if (std::filesystem::is_directory(*downloads, error))
      return *downloads;
  }
  if (auto folder = executable_folder(environment))
    return *folder;
  // A successful call clears `error`, so a failure left by the Downloads test above does not spoil
  // this result.
  std::filesystem::path working = std::filesystem::current_path(error);
  if (!error && !working.empty())
    return working;
  return ".";
}

Result<std::filesystem::path> image_cache_folder(const CacheEnvironment& environment) {
  if (!environment.downloads_folder_only)
    return image_cache_dir(environment);
  // From here on there is no fallback: a missing Downloads folder is an error, so images do not
  // end up in another place unnoticed.
  const std::optional<std::filesystem::path> downloads = lookup(environment.downloads_folder);
  if (!downloads) {
    return fail(AppError::io(IoError::custom(
        IoKind::Other,
        "no Downloads folder to keep images in: the user's home folder is unknown")));
  }
  std::error_code error;
  if (!std::filesystem::is_directory(*downloads, error)) {
    return fail(AppError::io(IoError::custom(
        IoKind::Other, "the Downloads folder " + path_text(*downloads) +
                           " does not exist and could not be made; images are kept there")));
  }
  return *downloads;
}

CachedVarnokVersions list_cached_versions(const std::vector<DownloadVersionRequest>& requests,
                                          const CacheEnvironment& environment,
                                          const ImageInspector& inspect) {
  CachedVarnokVersions cached;
  const Result<std::filesystem::path> folder = image_cache_folder(environment);
  if (!folder)
    return cached;
  for (const DownloadVersionRequest& request : requests) {
    // The trimmed name is used both to build the file name and in the answer, so callers get it
    // back without surrounding white space.
    const std::string name(trim_whitespace(request.version_name));
    const std::string_view url = trim_whitespace(request.url);
    if (name.empty() || !has_http_scheme(url))
      continue;
    const std::filesystem::path final_path = *folder / cache_file_name(name, url);
    std::error_code error;
    // An image that exists but fails `inspect` is not skipped: it falls through and may still be
    // reported as resumable.
    if (std::filesystem::exists(final_path, error) && inspect(final_path)) {
      cached.downloaded_versions.push_back(name);
      continue;
    }
    const std::uintmax_t partial_size = std::filesystem::file_size(partial_path(final_path), error);
    // On failure file_size returns the largest possible value, so without the error test a missing
    // partial file would look like a huge one.
    if (!error && partial_size > 0)
      cached.resumable_versions.push_back(name);
  }
  return cached;
}

Result<CachedImageFiles> list_cached_image_files(const CacheEnvironment& environment,
                                                 const ImageInspector& inspect) {
  const Result<std::filesystem::path> folder = image_cache_folder(environment);
  if (!folder)
    return fail(folder.error());
  CachedImageFiles found{*folder, {}, {}};
  std::error_code error;
  std::filesystem::directory_iterator entries(*folder, error);
  // Only a failure of the iteration itself sets `error`. Trouble with a single file goes to
  // `file_error`, so it does not end the listing.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    std::error_code file_error;
    if (!std::filesystem::is_regular_file(path, file_error))
      continue;
    if (path.extension() != ".part") {
      if (is_downloaded_image_name(path.filename()) && inspect(path))
        found.downloaded.push_back(path);
      continue;
    }
    // stem drops just the last extension, so "a.b.part" gives "a.b", the name of the finished
    // file.
    const std::filesystem::path final_path = path.parent_path() / path.stem();
    if (is_downloaded_image_name(final_path.filename()) &&
        std::filesystem::file_size(path, file_error) > 0 && !file_error)
      found.resumable.push_back(final_path);
  }
  if (error)
    return fail(unreadable_folder(*folder, error));
  // The binary search below needs this list sorted.
  std::sort(found.downloaded.begin(), found.downloaded.end());
  std::sort(found.resumable.begin(), found.resumable.end());
  // A finished download whose partial file stayed behind is downloaded, as for the catalogue's
  // versions.
  std::erase_if(found.resumable, [&](const std::filesystem::path& path) {
    return std::binary_search(found.downloaded.begin(), found.downloaded.end(), path);
  });
  return found;
}

std::optional<std::string> find_default_image(const CacheEnvironment& environment,
                                              const ImageFormatDetector& detect_format) {
  const std::optional<std::filesystem::path> folder = executable_folder(environment);
  if (!folder)
    return std::nullopt;
  std::error_code error;
  std::filesystem::directory_iterator entries(*folder, error);
  if (error)
    return std::nullopt;
  std::vector<std::string> images;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error)
      return std::nullopt;
    const std::filesystem::path& path = entries->path();
    std::error_code type_error;
    // The cheap name test comes before the detector, so files with other names are not examined.
    if (std::filesystem::is_regular_file(path, type_error) && starts_with_varnok(path.filename()) &&
        detect_format(path)) {
      images.push_back(path_text(path));
    }
  }
  if (error)
    return std::nullopt;
  // Directory order is unspecified, so the smallest path text is picked to give a repeatable
  // answer. It is text order, not version order: "varnok-1.10" comes before "varnok-1.9".
  const auto first = std::min_element(images.begin(), images.end());
  if (first == images.end())
    return std::nullopt;
  return *first;
}

}  // namespace varnok
