#include <functional>
#include <optional>

#include "core/image/file_name_text.h"
#include "core/image/image_endings.h"
#include "core/image/image_reader.h"
#include "core/image/zip_entry.h"

namespace varnok {
namespace {

AppError unsupported_format() {
  return AppError::invalid_input(
      "unsupported image format. Use .img, .img.gz, .img.zip, .img.xz, or .img.zst");
}

std::optional<ImageForm> form_from_name(const std::filesystem::path& path) {
  const std::optional<std::string> name = file_name_text(path);
  if (!name)
    return std::nullopt;
  const std::optional<ImageEnding> ending = find_image_ending(*name);
  if (!ending)
    return std::nullopt;
  return ending->form;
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
  const std::optional<ImageForm> form = form_from_name(path);
  if (!form)
    return fail(unsupported_format());
  switch (*form) {
    case ImageForm::Raw:
      return RawFormat{};
    case ImageForm::Gzip:
      return GzipFormat{};
    case ImageForm::Xz:
      return XzFormat{};
    case ImageForm::Zstd:
      return ZstdFormat{};
    case ImageForm::Zip:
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
