#include "platform/windows/desktop_user.h"

#include <memory>
#include <type_traits>
#include <vector>

namespace varnok::windows {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

Handle own_token() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return nullptr;
  return Handle(token);
}

// The token of the process that owns the desktop's shell window, readable enough to name its
// user's folders.
Handle desktop_token() {
  HWND shell = GetShellWindow();
  DWORD process_id = 0;
  if (shell == nullptr || GetWindowThreadProcessId(shell, &process_id) == 0)
    return nullptr;
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  HANDLE token = nullptr;
  if (!process ||
      !OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, &token))
    return nullptr;
  return Handle(token);
}

// The user's security identifier held in a TOKEN_USER buffer.
std::vector<BYTE> token_user(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size))
    return {};
  return user;
}

bool same_user(HANDLE a, HANDLE b) {
  const std::vector<BYTE> first = token_user(a);
  const std::vector<BYTE> second = token_user(b);
  if (first.empty() || second.empty())
    return true;
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(first.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(second.data())->User.Sid) != FALSE;
}

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& folder, HANDLE token) {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(folder, 0, token, &raw);
  const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> path(raw, CoTaskMemFree);
  if (FAILED(result) || !path)
    return std::nullopt;
  return std::filesystem::path(path.get());
}

}  // namespace

bool process_is_elevated() {
  const Handle token = own_token();
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return token &&
         GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size) &&
         elevation.TokenIsElevated != 0;
}

bool elevated_as_another_user() {
  if (!process_is_elevated())
    return false;
  const Handle desktop = desktop_token();
  const Handle own = own_token();
  return desktop && own && !same_user(desktop.get(), own.get());
}

std::optional<std::filesystem::path> desktop_user_folder(const KNOWNFOLDERID& folder) {
  if (process_is_elevated()) {
    if (const Handle desktop = desktop_token())
      if (auto path = known_folder(folder, desktop.get()))
        return path;
  }
  return known_folder(folder, nullptr);
}

}  // namespace varnok::windows
