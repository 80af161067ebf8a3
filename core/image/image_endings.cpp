/*
 * Returns the first table entry that ends the name, so "a.IMG.GZ" gives Gzip; names shorter than
 * an ending are skipped before the subtraction could wrap.
 */
#include "core/image/image_endings.h"

#include "core/app/ascii_text.h"

namespace varnok {

std::optional<ImageEnding> find_image_ending(std::string_view file_name) {
  for (const ImageEnding& ending : kImageEndings) {
    if (file_name.size() >= ending.text.size() &&
        equals_ignoring_ascii_case(file_name.substr(file_name.size() - ending.text.size()),
                                   ending.text)) {
      return ending;
    }
  }
  return std::nullopt;
}

}  // namespace varnok
