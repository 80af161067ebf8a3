#include <functional>
#include <optional>

#include "core/image/file_name_text.h"
#include "core/image/image_reader.h"
#include "core/image/zip_entry.h"

namespace varnok {
namespace {

enum class NamedForm { Raw, Gzip, Zip };

AppError unsupported_format() {
  return AppError::invalid_input("unsupported image format. Use .img, .img.gz, or .img.zip");
}

std::optional<NamedForm> form_from_name(const std::filesystem::path& path) {
  const std::optional<std::string> name = file_name_text(path);
  if (!name)
    return std::nullopt;
  const std::string lower = ascii_lower(*name);
  if (lower.ends_with(".img.zip"))
    return NamedForm::Zip;
  if (lower.ends_with(".img.gz"))
    return NamedForm::Gzip;
  if (lower.ends_with(".img"))
    return NamedForm::Raw;
  return std::nullopt;
}

// The file's length; a directory counts as empty, so it ends as an empty image. Anything else
// but a regular file (a FIFO, a device, a socket) is refused before a byte of it is read.
Result<std::uint64_t> file_length(const ImageHandle& file) {
  const Result<ImageFileFacts> facts = file.facts();
  if (!facts)
    return fail(facts.error());
  switch (facts->kind) {
    case ImageFileKind::Regular:
      return facts->size;
    case ImageFileKind::Directory:
      return 0;
    case ImageFileKind::Other:
      break;
  }
  return fail(
      AppError::io(IoError::custom(IoKind::Unsupported, "the image is not a regular file")));
}

// The form the name gives; for ZIP, the entry chosen from the archive's directory, read from
// `file` (opened only when needed, so that naming a form opens no other file).
Result<ImageFormat> format_of(const std::filesystem::path& path,
                              const std::function<Result<SharedImageHandle>()>& file) {
  const std::optional<NamedForm> form = form_from_name(path);
  if (!form)
    return fail(unsupported_format());
  switch (*form) {
    case NamedForm::Raw:
      return RawFormat{};
    case NamedForm::Gzip:
      return GzipFormat{};
    case NamedForm::Zip:
      break;
  }
  const Result<SharedImageHandle> archive = file();
  if (!archive)
    return fail(archive.error());
  Result<ZipEntryChoice> entry = choose_zip_entry(*archive, path);
  if (!entry)
    return fail(entry.error());
  return *entry;
}

}  // namespace

Result<ImageFormat> detect_image_format(const std::filesystem::path& path) {
  return format_of(path, [&path] { return open_image_handle(path); });
}

Result<ImageSource> inspect_image(const std::filesystem::path& path) {
  Result<SharedImageHandle> file = open_image_handle(path);
  if (!file)
    return fail(file.error());
  return inspect_opened_image(path, std::move(*file));
}

Result<ImageSource> inspect_opened_image(const std::filesystem::path& path,
                                         SharedImageHandle file) {
  Result<std::uint64_t> length = file_length(*file);
  if (!length)
    return fail(length.error());
  if (*length == 0)
    return fail(AppError::image_empty(path));
  Result<ImageFormat> format =
      format_of(path, [&file]() -> Result<SharedImageHandle> { return file; });
  if (!format)
    return fail(format.error());
  const auto* zip = std::get_if<ZipEntryChoice>(&*format);
  return ImageSource{path, *format, zip != nullptr ? zip->uncompressed_size : *length,
                     std::move(file)};
}

}  // namespace varnok
