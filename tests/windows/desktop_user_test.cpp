/*
 * Checks how an elevated program finds the user whose desktop it runs on, and that user's folders.
 * The lookup tries the shell's process and its token first, then the session's user, and otherwise
 * reports that it cannot tell. A scripted system answers each of these questions and logs shell
 * lookups, session lookups and pauses, so the tests can check the result as well as the order of
 * the attempts.
 */
#include "platform/windows/desktop_user.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnok::windows {
namespace {

namespace fs = std::filesystem;

const std::wstring kDesktopUser = L"S-1-5-21-1-1001";
const std::wstring kAdministrator = L"S-1-5-21-1-500";

// A system whose shell, tokens and session answer as a case says. Folders are named after whose
// they are, so a case can tell which way the lookup went.
class ScriptedSystem final : public DesktopUserSystem {
 public:
  bool is_elevated = true;
  int shell_missing_for = 0;  // attempts that find no shell window
  bool token_denied = false;
  std::optional<std::wstring> shell_user = kDesktopUser;
  std::optional<std::wstring> own = kAdministrator;
  std::optional<std::wstring> session = kDesktopUser;
  std::vector<std::string> asked;

  bool elevated() override { return is_elevated; }
  std::optional<DWORD> shell_process() override {
    asked.push_back("shell");
    // Counts down on each call: with 2, two lookups fail and the third succeeds, as do those after
    // it.
    if (shell_missing_for-- > 0)
      return std::nullopt;
    return 42;
  }
  UserToken process_token(DWORD process) override {
    EXPECT_EQ(process, 42u);
    if (token_denied)
      return nullptr;
    // The token is this object's own address, so token_user can check that it got the same one
    // back. The deleter does nothing because the test owns the object.
    return UserToken(this, [](void*) {});
  }
  std::optional<std::wstring> token_user(const UserToken& token) override {
    EXPECT_EQ(token.get(), this);
    return shell_user;
  }
  std::optional<std::wstring> own_user() override { return own; }
  std::optional<std::wstring> session_user() override {
    asked.push_back("session");
    return session;
  }
  std::optional<fs::path> profile_folder(const std::wstring& user) override {
    return fs::path(L"C:\\Users") / (L"profile-of-" + user);
  }
  std::optional<fs::path> known_folder(const KNOWNFOLDERID&, const UserToken& token) override {
    // An empty token means the program's own user.
    return fs::path(token ? L"shell-token-folder" : L"own-folder");
  }
  void pause(std::chrono::milliseconds) override { asked.push_back("pause"); }
};

struct Case {
  const char* name;
  void (*arrange)(ScriptedSystem&);
  AnotherUser another_user;
  fs::path downloads;
};

// Without a usable shell token the folder is built from the session user's profile path plus
// "Downloads".
const fs::path kSessionDownloads =
    fs::path(L"C:\\Users") / (L"profile-of-" + kDesktopUser) / L"Downloads";

// The two results are independent: the folder follows where the desktop user was found, while
// another_user also needs the program's own user to compare with. So an unreadable own user gives
// Unknown but still the shell token's folder.
const Case kCases[] = {
    {"not elevated: its own user and folders, nothing looked up",
     [](ScriptedSystem& s) { s.is_elevated = false; }, AnotherUser::No, L"own-folder"},
    {"another account, from the shell's token", [](ScriptedSystem&) {}, AnotherUser::Yes,
     L"shell-token-folder"},
    {"the same account", [](ScriptedSystem& s) { s.own = kDesktopUser; }, AnotherUser::No,
     L"shell-token-folder"},
    {"the shell window back after a moment",
     [](ScriptedSystem& s) { s.shell_missing_for = kShellAttempts - 1; }, AnotherUser::Yes,
     L"shell-token-folder"},
    {"no shell window: the session's user and profile",
     [](ScriptedSystem& s) { s.shell_missing_for = kShellAttempts; }, AnotherUser::Yes,
     kSessionDownloads},
    {"the shell's process or token denied: the session's user",
     [](ScriptedSystem& s) { s.token_denied = true; }, AnotherUser::Yes, kSessionDownloads},
    {"the shell's token without a user: the session's user",
     [](ScriptedSystem& s) { s.shell_user.reset(); }, AnotherUser::Yes, kSessionDownloads},
    {"no shell and the same account in the session",
     [](ScriptedSystem& s) {
       // The accounts match, yet the folder still comes from the session's profile, as there is no
       // token to ask with.
       s.shell_missing_for = kShellAttempts;
       s.own = kDesktopUser;
     },
     AnotherUser::No, kSessionDownloads},
    {"nobody found: unknown, and its own folders",
     [](ScriptedSystem& s) {
       s.token_denied = true;
       s.session.reset();
     },
     AnotherUser::Unknown, L"own-folder"},
    {"its own user unreadable: unknown", [](ScriptedSystem& s) { s.own.reset(); },
     AnotherUser::Unknown, L"shell-token-folder"},
};

TEST(DesktopUser, FindsTheDesktopsUserOrSaysItCannotTell) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem for_user;
    c.arrange(for_user);
    EXPECT_EQ(elevated_as_another_user(for_user), c.another_user);
    // A fresh system, because the first lookup used up shell_missing_for; reusing it would let
    // this one find the shell at once.
    ScriptedSystem for_folder;
    c.arrange(for_folder);
    EXPECT_EQ(desktop_user_folder(for_folder, FOLDERID_Downloads), c.downloads);
    if (!for_folder.is_elevated) {
      EXPECT_TRUE(for_folder.asked.empty());
    }
  }
}

TEST(DesktopUser, LooksForTheShellWindowOnlyBriefly) {
  ScriptedSystem system;
  // More misses than the lookup will sit through, so it must give up by itself: five tries with a
  // pause between them but none after the last, then the session.
  system.shell_missing_for = 1000;
  find_desktop_user(system);
  const std::vector<std::string> expected = {"shell", "pause", "shell", "pause", "shell",
                                             "pause", "shell", "pause", "shell", "session"};
  EXPECT_EQ(system.asked, expected);
}

}  // namespace
}  // namespace varnok::windows
