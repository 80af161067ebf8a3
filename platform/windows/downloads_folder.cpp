#include "platform/downloads_folder.h"

#include "platform/windows/desktop_user.h"

namespace varnok {

// The known folder Downloads of the user signed in to the desktop, also in a copy elevated with
// another account's credentials, or nothing when the shell cannot name it.
std::optional<std::filesystem::path> system_downloads_folder() {
  return windows::desktop_user_folder(FOLDERID_Downloads);
}

}  // namespace varnok
