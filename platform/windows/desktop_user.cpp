/*
 * Finds the account signed in to the desktop and resolves known folders for it, even from a
 * process elevated with other credentials. The deciding functions at the end talk only to the
 * DesktopUserSystem interface; the class in the unnamed namespace answers it with Win32 calls, and
 * the overloads without a system argument join the two. The search prefers the token of the
 * shell's process and falls back to the session's user name, which becomes a SID and then a
 * profile path from the registry. Accounts are compared as SID text, so each source is brought to
 * that form first. Nothing is cached: a new call searches again.
 */
#include "platform/windows/desktop_user.h"

#include <sddl.h>
#include <wtsapi32.h>

#include <thread>
#include <type_traits>
#include <vector>

#include "platform/windows/system_library.h"

namespace varnok::windows {
namespace {

// unique_ptr skips the deleter for null, so a function that answers null for failure closes
// nothing.
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// TOKEN_QUERY is enough for what the callers read from it, the user and the elevation.
Handle own_token() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return nullptr;
  return Handle(token);
}

std::optional<std::wstring> sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text))
    return std::nullopt;
  // Windows allocates the text, so it is copied before LocalFree gives it back.
  std::wstring copy(text);
  LocalFree(text);
  return copy;
}

std::optional<std::wstring> user_of(HANDLE token) {
  DWORD size = 0;
  // Expected to fail and only report the size: the SID lies behind TOKEN_USER in the same buffer,
  // so sizeof(TOKEN_USER) would be too small.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size))
    return std::nullopt;
  // The SID pointer leads into the buffer, so the text has to be made while user is still alive.
  return sid_text(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

// One text of this session's WTS information, through wtsapi32 loaded from System32.
std::optional<std::wstring> session_text(const SystemLibrary& wts, DWORD session,
                                         WTS_INFO_CLASS what) {
  using Query = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
  using Free = void(WINAPI*)(PVOID);
  const auto query = wts.find<Query>("WTSQuerySessionInformationW");
  const auto release = wts.find<Free>("WTSFreeMemory");
  LPWSTR text = nullptr;
  DWORD bytes = 0;
  // Both functions are required before the query runs; without WTSFreeMemory its text could not be
  // given back.
  if (query == nullptr || release == nullptr ||
      !query(WTS_CURRENT_SERVER_HANDLE, session, what, &text, &bytes))
    return std::nullopt;
  std::wstring copy(text != nullptr ? text : L"");
  release(text);
  // An empty text counts as no answer: session_user then gives up on an empty name and leaves out
  // an empty domain.
  if (copy.empty())
    return std::nullopt;
  return copy;
}

class SystemDesktopUser final : public DesktopUserSystem {
 public:
  bool elevated() override { return process_is_elevated(); }

  std::optional<DWORD> shell_process() override {
    HWND shell = GetShellWindow();
    DWORD process = 0;
    // The window can vanish between the two calls; the thread id returned is then 0.
    if (shell == nullptr || GetWindowThreadProcessId(shell, &process) == 0)
      return std::nullopt;
    return process;
  }

  // Reading and duplicating are the rights a process's token grants most widely; the copy is
  // this process's own, with the rights the shell's folder lookup needs.
  UserToken process_token(DWORD process_id) override {
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    HANDLE token = nullptr;
    if (!process || !OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &token))
      return nullptr;
    // Owned from here on, so the original is closed whether or not the duplication succeeds.
    const Handle original(token);
    HANDLE copy = nullptr;
    if (!DuplicateTokenEx(original.get(), TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr,
                          SecurityImpersonation, TokenImpersonation, &copy))
      return nullptr;
    // A shared_ptr<void> cannot know how to release a handle, so it carries CloseHandle, which
    // runs when the last copy goes.
    return UserToken(copy, [](void* handle) { CloseHandle(handle); });
  }

  std::optional<std::wstring> token_user(const UserToken& token) override {
    return user_of(token.get());
  }

  std::optional<std::wstring> own_user() override {
    const Handle token = own_token();
    return token ? user_of(token.get()) : std::nullopt;
  }

  std::optional<std::wstring> session_user() override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
      return std::nullopt;
    // Has to outlive both queries, since the function pointers are valid only while the DLL stays
    // loaded.
    const SystemLibrary wts(L"wtsapi32.dll");
    const auto name = session_text(wts, session, WTSUserName);
    const auto domain = session_text(wts, session, WTSDomainName);
    if (!name)
      return std::nullopt;
    // Qualified as DOMAIN\name when the domain is known, so that accounts of the same name in
    // different domains are told apart.
    const std::wstring account = domain ? *domain + L"\\" + *name : *name;
    DWORD sid_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use{};
    // Sizing call: it fails but fills in both sizes. sid_size stays 0 when the account cannot be
    // found.
    LookupAccountNameW(nullptr, account.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    std::vector<BYTE> sid(sid_size);
    std::vector<wchar_t> found_domain(domain_size + 1);
    if (sid_size == 0 || !LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sid_size,
                                             found_domain.data(), &domain_size, &use))
      return std::nullopt;
    return sid_text(sid.data());
  }

  // Expects SID text as sid_text makes it, because ProfileList names its subkeys by SID.
  std::optional<std::filesystem::path> profile_folder(const std::wstring& user) override {
    const std::wstring key =
        L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + user;
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ, nullptr,
                     nullptr, &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    // The size is in bytes: 30 bytes give 15 characters plus one spare. The second call is still
    // told 30, so the spare stays zero and ends the text.
    std::vector<wchar_t> path(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ, nullptr,
                     path.data(), &bytes) != ERROR_SUCCESS ||
        path[0] == L'\0')
      return std::nullopt;
    return std::filesystem::path(path.data());
  }

  std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& folder,
                                                    const UserToken& token) override {
    PWSTR raw = nullptr;
    const HRESULT result = SHGetKnownFolderPath(folder, 0, token.get(), &raw);
    // Takes the buffer over before the result is checked, because it must be freed after a failure
    // too.
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> path(raw, CoTaskMemFree);
    if (FAILED(result) || !path)
      return std::nullopt;
    return std::filesystem::path(path.get());
  }

  void pause(std::chrono::milliseconds time) override { std::this_thread::sleep_for(time); }
};

// Where a known folder lies in a profile when it was never moved: all that can be told of it
// without a token of its user.
std::optional<std::filesystem::path> default_place(const std::filesystem::path& profile,
                                                   const KNOWNFOLDERID& folder) {
  if (IsEqualGUID(folder, FOLDERID_Downloads))
    return profile / L"Downloads";
  if (IsEqualGUID(folder, FOLDERID_LocalAppData))
    return profile / L"AppData" / L"Local";
  // For other folders the caller goes on to this process's own folder.
  return std::nullopt;
}

}  // namespace

// A token that cannot be opened or read counts as not elevated, and desktop_user_folder then uses
// this process's own folder.
bool process_is_elevated() {
  const Handle token = own_token();
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return token &&
         GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size) &&
         elevation.TokenIsElevated != 0;
}

const char* describe(AnotherUser answer) {
  switch (answer) {
    case AnotherUser::No:
      return "no";
    case AnotherUser::Yes:
      return "yes";
    case AnotherUser::Unknown:
      break;
  }
  return "unknown";
}

DesktopUser find_desktop_user(DesktopUserSystem& system) {
  std::optional<DWORD> shell = system.shell_process();
  // The first look happened above, so kShellAttempts = 5 means four more looks and four pauses of
  // 200 ms, at most 800 ms of waiting.
  for (int attempt = 1; !shell && attempt < kShellAttempts; ++attempt) {
    system.pause(kShellPause);
    shell = system.shell_process();
  }
  if (shell) {
    if (UserToken token = system.process_token(*shell)) {
      // A token is returned only together with its user; one whose user cannot be read is dropped
      // and the session is asked instead. The profile stays empty because the token can name the
      // folders itself.
      if (auto user = system.token_user(token))
        return DesktopUser{std::move(token), std::move(user), std::nullopt};
    }
  }
  // No shell, or its token denied: the session's user, whose folders lie in their profile.
  if (auto user = system.session_user())
    return DesktopUser{nullptr, user, system.profile_folder(*user)};
  return {};
}

AnotherUser elevated_as_another_user(DesktopUserSystem& system) {
  // Answered before the search, so an ordinary process never waits for the shell.
  if (!system.elevated())
    return AnotherUser::No;
  const DesktopUser desktop = find_desktop_user(system);
  const std::optional<std::wstring> own = system.own_user();
  // With either side missing there is nothing to compare, and neither No nor Yes would be
  // justified.
  if (!desktop.user || !own)
    return AnotherUser::Unknown;
  return *desktop.user == *own ? AnotherUser::No : AnotherUser::Yes;
}

std::optional<std::filesystem::path> desktop_user_folder(DesktopUserSystem& system,
                                                         const KNOWNFOLDERID& folder) {
  if (system.elevated()) {
    const DesktopUser desktop = find_desktop_user(system);
    if (desktop.token) {
      // If the shell cannot name the folder for this token, control drops to the last line; the
      // default place is tried only when there is no token.
      if (auto path = system.known_folder(folder, desktop.token))
        return path;
    } else if (desktop.profile) {
      if (auto path = default_place(*desktop.profile, folder))
        return path;
    }
  }
  // A null token makes the shell answer for the account this process runs as.
  return system.known_folder(folder, nullptr);
}

AnotherUser elevated_as_another_user() {
  SystemDesktopUser system;
  return elevated_as_another_user(system);
}

std::optional<std::filesystem::path> desktop_user_folder(const KNOWNFOLDERID& folder) {
  SystemDesktopUser system;
  return desktop_user_folder(system, folder);
}

}  // namespace varnok::windows
