#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace varnok {

// The packings an image file may come in, each known by the ending of its file name.
enum class ImageForm { Raw, Gzip, Zip, Xz, Zstd };

struct ImageEnding {
  std::string_view text;  // in lower case, with its leading dot
  ImageForm form;
};

// Every ending an image file may have; the longer ones first, so ".img" is tried last.
inline constexpr std::array<ImageEnding, 5> kImageEndings = {{
    {".img.zip", ImageForm::Zip},
    {".img.gz", ImageForm::Gzip},
    {".img.xz", ImageForm::Xz},
    {".img.zst", ImageForm::Zstd},
    {".img", ImageForm::Raw},
}};

// The ending that `file_name` has, its letters compared in ASCII lower case; nothing when it has
// none of them.
std::optional<ImageEnding> find_image_ending(std::string_view file_name);

}  // namespace varnok
