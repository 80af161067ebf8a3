#pragma once

#include <cstdint>

#include "core/app/app_error.h"

namespace varnok {

// Refuses an empty image and one larger than the card; an image exactly as large as the card
// fits.
Status ensure_image_fits(std::uint64_t image_size, std::uint64_t capacity);

}  // namespace varnok
