/*
 * Runs ensure_image_fits over a table of image and card sizes: an image as large as the card still
 * fits, one byte more is refused with both sizes named, and a zero-length image counts as empty
 * even on a zero-byte card.
 */
#include "core/flashing/image_fit.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

TEST(ImageFitTest, AnImageFitsUpToTheWholeCard) {
  struct Case {
    std::uint64_t image, card;
    std::string error;
  };
  const Case cases[] = {
      {1000, 1000, ""},
      {1, 1'000'000, ""},
      {1001, 1000,
       "Invalid input: Image does not fit on the selected SD card: image requires 1001 bytes, "
       "card holds 1000 bytes. Use a larger card."},
      {0, 1000, "Invalid input: expanded image is empty"},
      {0, 0, "Invalid input: expanded image is empty"},
  };
  for (const Case& c : cases) {
    const Status status = ensure_image_fits(c.image, c.card);
    EXPECT_EQ(status ? "" : status.error().message(), c.error) << c.image << " on " << c.card;
  }
}

}  // namespace
}  // namespace varnok
