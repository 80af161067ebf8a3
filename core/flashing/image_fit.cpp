/*
 * Compares an image's expanded size with a card's capacity, both in bytes.
 */
#include "core/flashing/image_fit.h"

#include <string>

namespace varnok {

Status ensure_image_fits(std::uint64_t image_size, std::uint64_t capacity) {
  // Tested first, because a size of 0 would pass the capacity comparison below.
  if (image_size == 0)
    return fail(AppError::invalid_input("expanded image is empty"));
  if (capacity < image_size) {
    return fail(AppError::invalid_input(
        "Image does not fit on the selected SD card: image requires " + std::to_string(image_size) +
        " bytes, card holds " + std::to_string(capacity) + " bytes. Use a larger card."));
  }
  return {};
}

}  // namespace varnok
