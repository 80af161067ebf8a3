#include "platform/downloads_folder.h"

#include <windows.h>
// windows.h first: the shell headers rely on its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace varnok {

// The known folder Downloads of the signed-in user, or nothing when the shell cannot name it.
std::optional<std::filesystem::path> system_downloads_folder() {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &raw);
  const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> path(raw, CoTaskMemFree);
  if (FAILED(result) || !path)
    return std::nullopt;
  return std::filesystem::path(path.get());
}

}  // namespace varnok
