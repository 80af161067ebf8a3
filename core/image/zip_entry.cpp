#include "core/image/zip_entry.h"

#include <optional>
#include <string>
#include <vector>

#include "core/image/file_name_text.h"
#include "core/image/zip_archive.h"

namespace varnok {
namespace {

constexpr std::uint32_t kMethodStored = 0;
constexpr std::uint32_t kMethodDeflated = 8;

struct Candidate {
  std::uint64_t index = 0;
  std::uint64_t uncompressed_size = 0;
  std::string lower_name;
};

// Archives may hold more than one image (an older build beside the new one, a recovery image):
// the largest wins, then the greatest name, then the later entry.
bool is_preferred(const Candidate& candidate, const Candidate& best) {
  if (candidate.uncompressed_size != best.uncompressed_size)
    return candidate.uncompressed_size > best.uncompressed_size;
  return candidate.lower_name >= best.lower_name;
}

bool is_directory(const std::string& name) {
  return name.ends_with('/') || name.ends_with('\\');
}

struct Listing {
  std::vector<std::uint64_t> file_entries;
  std::vector<Candidate> candidates;
};

Result<Listing> list_entries(ZipArchive& archive, const std::string& shown_path) {
  Listing listing;
  for (std::uint64_t index = 0; index < archive.entry_count(); ++index) {
    auto entry = archive.entry(index);
    if (!entry) {
      return fail(AppError::invalid_input("failed to read zip entry " + std::to_string(index) +
                                          " in `" + shown_path + "`: " + entry.error()));
    }
    if (is_directory(entry->name))
      continue;
    listing.file_entries.push_back(index);
    std::string lower_name = ascii_lower(entry->name);
    if (lower_name.ends_with(".img"))
      listing.candidates.push_back({index, entry->uncompressed_size, std::move(lower_name)});
  }
  return listing;
}

std::optional<std::uint64_t> chosen_index(const Listing& listing) {
  if (listing.candidates.empty()) {
    if (listing.file_entries.size() == 1)
      return listing.file_entries.front();
    return std::nullopt;
  }
  const Candidate* best = &listing.candidates.front();
  for (const Candidate& candidate : listing.candidates) {
    if (is_preferred(candidate, *best))
      best = &candidate;
  }
  return best->index;
}

AppError open_failure(std::uint64_t index, const std::filesystem::path& path,
                      const std::string& reason) {
  return AppError::invalid_input("failed to open zip entry " + std::to_string(index) + " in `" +
                                 path_text(path) + "`: " + reason);
}

// The method comes from the central directory, before the entry is opened: the archive reader
// refuses to open most methods it cannot decode itself (LZMA, zstd, xz, PPMd ...), and that
// refusal would read as a damaged archive rather than as an unsupported method.
Status ensure_supported_method(ZipArchive& archive, std::uint64_t index,
                               const std::filesystem::path& path) {
  auto listed = archive.entry(index);
  if (!listed)
    return fail(open_failure(index, path, listed.error()));
  if (listed->method != kMethodStored && listed->method != kMethodDeflated) {
    return fail(AppError::invalid_input("unsupported zip compression method `Unsupported(" +
                                        std::to_string(listed->method) +
                                        ")`. Use stored or deflated."));
  }
  return {};
}

Result<ZipEntryChoice> checked_choice(ZipArchive& archive, std::uint64_t index,
                                      const ImageHandle& file, const std::filesystem::path& path) {
  if (auto supported = ensure_supported_method(archive, index, path); !supported)
    return fail(supported.error());
  auto entry = archive.open_entry(index);
  if (!entry)
    return fail(open_failure(index, path, entry.error()));
  if (entry->compressed_size == 0 || entry->uncompressed_size == 0)
    return fail(AppError::image_empty(path));
  // The directory and the local header are only claims: a damaged archive can place the data
  // beyond the file, which would read as a silently shorter image.
  const Result<ImageFileFacts> facts = file.facts();
  if (!facts)
    return fail(facts.error());
  const std::uint64_t file_size = facts->size;
  if (entry->data_offset > file_size || entry->compressed_size > file_size - entry->data_offset) {
    return fail(open_failure(index, path, "the entry's data runs past the end of the file"));
  }
  return ZipEntryChoice{entry->data_offset, entry->compressed_size, entry->uncompressed_size,
                        entry->method == kMethodStored ? ZipMethod::Stored : ZipMethod::Deflated};
}

}  // namespace

Result<ZipEntryChoice> choose_zip_entry(const SharedImageHandle& file,
                                        const std::filesystem::path& path) {
  Result<ZipArchive> archive = ZipArchive::open(file);
  if (!archive) {
    if (archive.error().kind() == ErrorKind::Io)
      return fail(archive.error());
    return fail(AppError::invalid_input("invalid zip file `" + path_text(path) +
                                        "`: " + archive.error().text()));
  }
  Result<Listing> listing = list_entries(*archive, path_text(path));
  if (!listing)
    return fail(listing.error());
  const std::optional<std::uint64_t> index = chosen_index(*listing);
  if (!index)
    return fail(AppError::invalid_input("zip file must contain exactly one .img entry"));
  return checked_choice(*archive, *index, *file, path);
}

}  // namespace varnok
