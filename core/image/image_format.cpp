#include <optional>
#include <system_error>

#include "core/image/file_name_text.h"
#include "core/image/image_endings.h"
#include "core/image/image_reader.h"
#include "core/image/system_io_error.h"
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

// The file's length; a directory counts as empty, so it ends as an empty image.
Result<std::uint64_t> file_length(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error))
    return 0;
  const std::uintmax_t length = std::filesystem::file_size(path, error);
  if (error)
    return fail(AppError::io(system_io_error(error)));
  return static_cast<std::uint64_t>(length);
}

}  // namespace

Result<ImageFormat> detect_image_format(const std::filesystem::path& path) {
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
  Result<ZipEntryChoice> entry = choose_zip_entry(path);
  if (!entry)
    return fail(entry.error());
  return *entry;
}

Result<ImageSource> inspect_image(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status))
    return fail(AppError::image_not_found(path));
  Result<std::uint64_t> length = file_length(path);
  if (!length)
    return fail(length.error());
  if (*length == 0)
    return fail(AppError::image_empty(path));
  Result<ImageFormat> format = detect_image_format(path);
  if (!format)
    return fail(format.error());
  const auto* zip = std::get_if<ZipEntryChoice>(&*format);
  return ImageSource{path, *format, zip != nullptr ? zip->uncompressed_size : *length};
}

}  // namespace varnok
