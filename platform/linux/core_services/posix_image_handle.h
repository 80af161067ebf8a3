#pragma once

#include "core/image/image_handle.h"

namespace varnok {

// Takes over `fd`, a file opened for reading elsewhere (the card writer's caller opened it), as
// the one handle every pass reads. The descriptor is closed with the handle.
SharedImageHandle adopt_image_descriptor(int fd);

}  // namespace varnok
