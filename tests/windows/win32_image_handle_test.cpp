#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "core/image/image_handle.h"

namespace varnok {
namespace {

// A letter no drive of this session answers to, as a drive the user mapped looks from a copy run
// as administrator; wine maps only a few.
std::optional<std::wstring> unmapped_letter() {
  for (wchar_t letter = L'Y'; letter >= L'D'; --letter) {
    const std::wstring root = std::wstring(1, letter) + L":\\";
    if (GetDriveTypeW(root.c_str()) == DRIVE_NO_ROOT_DIR)
      return std::wstring(1, letter) + L":";
  }
  return std::nullopt;
}

// Only an image on a letter that is no local drive here gets the hint about mapped drives: one
// missing from the system drive is simply not found.
TEST(Win32ImageHandleTest, AnImageOnALetterThisSessionLacksIsExplained) {
  const std::optional<std::wstring> letter = unmapped_letter();
  ASSERT_TRUE(letter) << "every letter is a drive here";
  const Result<SharedImageHandle> mapped =
      open_image_handle(std::filesystem::path(*letter + L"\\images\\os.img"));
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().kind(), ErrorKind::ImageNotFound);
  const std::string shown(letter->begin(), letter->end());
  EXPECT_EQ(mapped.error().note(),
            "; " + shown +
                " is a network drive, or no drive at all here: drives mapped to a letter belong "
                "to the session of the user who mapped them, which a copy of this program "
                "running as administrator does not share. Copy the image to a local folder (such "
                "as Downloads) and choose it from there.");

  const Result<SharedImageHandle> local =
      open_image_handle(std::filesystem::path(L"C:\\no-such-folder-of-varnok\\os.img"));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind(), ErrorKind::ImageNotFound);
  EXPECT_EQ(local.error().note(), "");
}

}  // namespace
}  // namespace varnok
