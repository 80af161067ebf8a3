#pragma once

#include <windows.h>
// windows.h first: the shell headers rely on its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace varnok::windows {

// Whether this process runs with an elevated token.
bool process_is_elevated();

// Whether an elevated copy runs under another account than the one signed in to the desktop
// (an administrator's credentials typed into the elevation prompt of a standard user).
enum class AnotherUser { No, Yes, Unknown };
// "no", "yes" or "unknown".
const char* describe(AnotherUser answer);
AnotherUser elevated_as_another_user();

// A known folder of the user signed in to the desktop. An elevated copy started with another
// account's credentials would otherwise keep its data in that account's profile, where the
// desktop's user (and the web view processes, which run as that user) cannot reach it. Not
// elevated, or when the desktop's user cannot be found, it is this process's own folder.
std::optional<std::filesystem::path> desktop_user_folder(const KNOWNFOLDERID& folder);

// A user's access token, opened for reading its user and naming its folders.
using UserToken = std::shared_ptr<void>;

// What finding the desktop's user asks of the system.
class DesktopUserSystem {
 public:
  virtual ~DesktopUserSystem() = default;
  virtual bool elevated() = 0;
  // The process of the desktop's shell window, or none while there is no such window.
  virtual std::optional<DWORD> shell_process() = 0;
  // That process's token, or none when the process or its token is denied to this one.
  virtual UserToken process_token(DWORD process) = 0;
  // A token's user as a security identifier in text ("S-1-5-21-...").
  virtual std::optional<std::wstring> token_user(const UserToken& token) = 0;
  virtual std::optional<std::wstring> own_user() = 0;
  // The user signed in to this process's session, found without any process of theirs.
  virtual std::optional<std::wstring> session_user() = 0;
  virtual std::optional<std::filesystem::path> profile_folder(const std::wstring& user) = 0;
  // A known folder as the token's user sees it; this process's own without a token.
  virtual std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& folder,
                                                            const UserToken& token) = 0;
  virtual void pause(std::chrono::milliseconds time) = 0;
};

// The desktop's user as far as it could be found: with the shell's token, or from the session
// alone with the user's profile folder, or nothing.
struct DesktopUser {
  UserToken token;
  std::optional<std::wstring> user;
  std::optional<std::filesystem::path> profile;
};

// The shell window may be missing for a moment (Explorer restarting): it is looked for a few times.
inline constexpr int kShellAttempts = 5;
inline constexpr std::chrono::milliseconds kShellPause{200};

DesktopUser find_desktop_user(DesktopUserSystem& system);
AnotherUser elevated_as_another_user(DesktopUserSystem& system);
std::optional<std::filesystem::path> desktop_user_folder(DesktopUserSystem& system,
                                                         const KNOWNFOLDERID& folder);

}  // namespace varnok::windows
