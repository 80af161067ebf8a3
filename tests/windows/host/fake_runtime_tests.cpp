// The real window program's start-up against a stand-in for the WebView2 runtime (see
// fake_runtime/fake_webview2_loader.cpp): a copy of varnok-flasher.exe beside the stand-in's
// WebView2Loader.dll, with the calls it made read back from the stand-in's log and its message
// boxes read from the screen.

#include <gtest/gtest.h>
// Winsock before windows.h, which would bring the old one.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <shlobj.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/webview2/wide_text.h"
#include "program_under_test.h"

namespace varnok::host::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = "navigate https://varnok.invalid/index.html";

// Where the program keeps the web view's data when it runs as the signed-in user.
std::string expected_data_folder() {
  PWSTR base = nullptr;
  SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base);
  std::wstring folder = std::wstring(base) + L"\\com.morvane.varnokflasher";
  // The shell hands out this string and the caller has to free it; the folder above already holds
  // its own copy.
  CoTaskMemFree(base);
  return to_utf8(folder);
}

class FakeRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    folder_ = fs::path(temp) / (L"varnok-fake-runtime-" + std::to_wstring(GetCurrentProcessId()) +
                                L"-" + std::to_wstring(++runs_));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::copy_file(window_program(), folder_ / L"varnok-flasher.exe");
    fs::copy_file(test_folder() / L"fake-runtime" / L"WebView2Loader.dll",
                  folder_ / L"WebView2Loader.dll");
    log_ = folder_ / L"calls.log";
    SetEnvironmentVariableW(L"VARNOK_FAKE_WEBVIEW2_LOG", log_.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"VARNOK_FAKE_WEBVIEW2", nullptr);
    SetEnvironmentVariableW(L"VARNOK_FAKE_WEBVIEW2_LOG", nullptr);
    SetEnvironmentVariableW(L"VARNOK_FAKE_WEBVIEW2_URL", nullptr);
    SetEnvironmentVariableW(L"VARNOK_FAKE_WEBVIEW2_IMAGE", nullptr);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The mode is set first because the program gets its environment at launch. The check is an
  // EXPECT because an ASSERT returns without a value and cannot stand in a function that returns
  // one.
  std::unique_ptr<Program> start(const wchar_t* mode) {
    SetEnvironmentVariableW(L"VARNOK_FAKE_WEBVIEW2", mode);
    auto program = std::make_unique<Program>(folder_ / L"varnok-flasher.exe");
    EXPECT_TRUE(program->started());
    return program;
  }

  // Reads the log from the start on every call, so a result is a snapshot and later entries need a
  // new call. A log that does not exist yet gives an empty list.
  std::vector<std::string> calls() const {
    std::ifstream file(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
      lines.push_back(line);
    return lines;
  }
  // Compares whole lines: "browser-exit watched" does not count as "browser-exit".
  bool called(const std::string& call) const {
    const std::vector<std::string> lines = calls();
    return std::find(lines.begin(), lines.end(), call) != lines.end();
  }
  // Waits until the stand-in has logged `call`.
  bool wait_for_call(const Program& program, const std::string& call) const {
    // wait_for() polls for a window handle, so a found call is reported as the made-up handle 1.
    // It is compared with null and must not be used as a window.
    return program.wait_for([&] { return called(call) ? reinterpret_cast<HWND>(1) : nullptr; }) !=
           nullptr;
  }
  std::vector<std::string> calls_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    // rfind with position 0 tests the start of the line alone. This finds "create-environment"
    // whatever folder follows it, where called() would need the full line.
    for (const std::string& line : calls())
      if (line.rfind(prefix, 0) == 0)
        found.push_back(line);
    return found;
  }

  fs::path folder_;
  fs::path log_;
  // Static because googletest makes a new fixture object for each test; a plain member would start
  // at 0 again and every test would get the same folder name.
  static inline int runs_ = 0;
};

// A loopback HTTP server that takes one connection and never answers on it: a download from it
// runs until it is canceled or its program ends.
class SilentServer {
 public:
  SilentServer() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0, which asks the system for any free one. getsockname() then reads back the
    // port that was given, so servers of parallel runs do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    // Listening starts before the constructor returns, so a client that connects before the thread
    // reaches accept() waits in the queue and is not refused.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(listener_, 1) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
    // Started last, because serve() reads listener_ without a lock and needs it finished.
    thread_ = std::thread([this] { serve(); });
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() {
    // The sockets are closed before the join because the thread may be blocked on them: closing
    // the listener ends a waiting accept(), and closing the client ends a waiting recv(). Joining
    // first could wait forever. WSACleanup() comes last, once the thread no longer uses a socket.
    closesocket(listener_);
    if (const SOCKET client = client_.exchange(INVALID_SOCKET); client != INVALID_SOCKET)
      closesocket(client);
    thread_.join();
    WSACleanup();
  }

  std::wstring url() const {
    return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/varnok-9.9.9-0123456789abcdef.img";
  }
  bool wait_for_request() const { return wait_until(requested_); }
  // The client closed its connection: the download has ended.
  bool wait_for_hang_up() const { return wait_until(hung_up_); }

 private:
  // Looks every 50 ms until the flag is set or kPatienceMs is used up. The flag is read once more
  // for the result, so one set during the last sleep still counts.
  static bool wait_until(const std::atomic<bool>& flag) {
    for (DWORD waited = 0; waited < kPatienceMs && !flag; waited += 50)
      Sleep(50);
    return flag;
  }
  void serve() {
    const SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET)
      return;
    // Published so that the destructor, on another thread, can close it. serve() itself does not
    // close it, even after the client has hung up.
    client_ = client;
    char buffer[4096];
    // requested_ is set once bytes have arrived, not at the bare connection. Nothing is sent back,
    // so the client keeps waiting. recv() gives 0 when the client closes and a negative value on
    // an error; both end the loop and count as a hang-up.
    while (recv(client, buffer, sizeof(buffer), 0) > 0)
      requested_ = true;
    hung_up_ = true;
  }

  SOCKET listener_ = INVALID_SOCKET;
  std::atomic<SOCKET> client_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> requested_ = false;
  std::atomic<bool> hung_up_ = false;
  std::thread thread_;
};

// Closes the program's window as the user would and gives its exit code.
std::optional<DWORD> close_window(const Program& program) {
  // Posted and not sent, so a busy window cannot block the test here. With no window found nothing
  // is posted, and the exit code is still asked for.
  if (HWND window = window_of(program.id(), L"VarnokFlasherWindow"))
    PostMessageW(window, WM_CLOSE, 0, 0);
  // The result is optional; an empty one is unequal to 0, so the callers' comparisons fail for a
  // program that gave no exit code.
  return program.exit_code();
}

TEST_F(FakeRuntime, OpensThePageOnlyOnceItsScriptIsInPlaceAndGivesItTheFocus) {
  const auto program = start(L"ok");
  ASSERT_TRUE(wait_for_call(*program, kPage)) << "the page was never opened";
  // The browser's exit is watched from the environment's creation on, so it may come before the
  // controller is asked for.
  const std::vector<std::string> expected_start = {"version",
                                                   "create-environment " + expected_data_folder()};
  const std::vector<std::string> lines = calls();
  // Guards the next line, which takes the first two entries and would run past the end of a
  // shorter log.
  ASSERT_GE(lines.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), expected_start);
  // The position of a call in the snapshot. A missing call gets the number of lines, past all real
  // positions: in a log of 9 lines it is 9, so a check that expects it to come first fails.
  const auto at = [&](const std::string& call) {
    return std::distance(lines.begin(), std::find(lines.begin(), lines.end(), call));
  };
  EXPECT_LT(at(expected_start[1]), at("create-controller"));
  EXPECT_LT(at("add-script"), at("script-added"));
  EXPECT_LT(at("script-added"), at(kPage)) << "navigated before the host script was in place";
  // Only the presence of these calls is checked, as their order among each other does not matter
  // here.
  for (const char* setting : {"zoom off", "shortcuts off", "pinch off", "swipe off",
                              "downloads watched", "drop off", "browser-exit watched"})
    EXPECT_TRUE(called(setting)) << setting;
  EXPECT_TRUE(wait_for_call(*program, "move-focus")) << "the focus never went into the page";

  const HWND window = window_of(program->id(), L"VarnokFlasherWindow");
  ASSERT_NE(window, nullptr);
  // The zeros are the size, which SWP_NOSIZE ignores. The window only moves, and the web view has
  // to be told of that.
  SetWindowPos(window, nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(wait_for_call(*program, "position-changed"));

  // close_window() waits for the program's exit, so the log is complete when "close" is looked for
  // below.
  EXPECT_EQ(close_window(*program), 0u);
  EXPECT_TRUE(called("close")) << "the web view was not closed with the window";
}

TEST_F(FakeRuntime, TriesAgainWhenTheDataFolderIsStillHeld) {
  const auto program = start(L"denied-once");
  ASSERT_TRUE(wait_for_call(*program, kPage));
  // One refused attempt and one that worked. A third would mean that it went on after success.
  EXPECT_EQ(calls_starting("create-environment").size(), 2u);
  EXPECT_EQ(window_of(program->id(), L"#32770"), nullptr) << "an error showed despite the retry";
  EXPECT_EQ(close_window(*program), 0u);
}

TEST_F(FakeRuntime, StartsOnceTheDataFolderIsLetGoWithinItsBudget) {
  const DWORD started_at = GetTickCount();
  const auto program = start(L"held=3");
  ASSERT_TRUE(wait_for_call(*program, kPage));
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100
  // it gives 0x200, or 512 ms.
  const DWORD took = GetTickCount() - started_at;
  EXPECT_GE(took, 3000u);
  EXPECT_LT(took, 10000u) << "waited longer than the folder was held";
  // More than two attempts show that the program kept asking while the folder was held, and did
  // not sit out one long wait.
  EXPECT_GT(calls_starting("create-environment").size(), 2u);
  EXPECT_EQ(window_of(program->id(), L"#32770"), nullptr) << "an error showed despite the retry";
  EXPECT_EQ(close_window(*program), 0u);
}

TEST_F(FakeRuntime, DoesNotRetryWhatNoWaitingMends) {
  const auto program = start(L"broken");
  const HWND box = program->wait_for_window(L"#32770");
  ASSERT_NE(box, nullptr) << "no error appeared";
  // 0x80004005 is E_FAIL, a general failure. Unlike the access denied of the other tests it must
  // lead to the box after a single attempt.
  EXPECT_NE(message_of(box).find(L"(0x80004005)"), std::wstring::npos);
  EXPECT_EQ(calls_starting("create-environment").size(), 1u);
  // What a message box receives when its OK button is pressed. The program is blocked in the box
  // until then, so its exit code can be asked for only afterwards.
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(program->exit_code(), 1u);
}

TEST_F(FakeRuntime, SaysWhatFailedAndWhereOnceTheRetriesAreSpent) {
  const auto program = start(L"failing");
  const HWND box = program->wait_for_window(L"#32770");
  ASSERT_NE(box, nullptr) << "no error appeared";
  EXPECT_EQ(text_of(box), L"Varnok Flasher");
  const std::string message = to_utf8(message_of(box));
  // Looked for piece by piece, so the text around these facts may change without breaking the
  // test. 0x80070005 is E_ACCESSDENIED, the error that is worth retrying.
  for (const std::string& part :
       {std::string("the web view environment could not be created (0x80070005)"),
        std::string("WebView2 Runtime: 120.0.0.0-fake"),
        "Web view data folder: " + expected_data_folder(),
        std::string("Elevated as another user: no")})
    EXPECT_NE(message.find(part), std::string::npos) << part << "\nnot in\n" << message;
  EXPECT_GT(calls_starting("create-environment").size(), 2u);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(program->exit_code(), 1u);
}

TEST_F(FakeRuntime, OffersToReloadAPageWhoseProcessEnded) {
  const auto program = start(L"page-crash");
  ASSERT_TRUE(wait_for_call(*program, "page-crash"));
  const HWND box = program->wait_for_window(L"#32770");
  ASSERT_NE(box, nullptr) << "the crash went unanswered";
  EXPECT_EQ(text_of(box), L"Varnok Flasher");
  const std::wstring message = message_of(box);
  EXPECT_NE(message.find(L"its web view process ended unexpectedly"), std::wstring::npos);
  EXPECT_NE(message.find(L"Reload the page?"), std::wstring::npos);
  // Answers Yes. The reload is logged only after this, which shows that the program waited for the
  // user's choice.
  PostMessageW(box, WM_COMMAND, IDYES, 0);
  EXPECT_TRUE(wait_for_call(*program, "reload"));
  EXPECT_EQ(close_window(*program), 0u);
}

// Failures of the web view's processes: one box at a time, about the worst of them, and the page
// brought back the way that failure needs.
struct FailureCase {
  const wchar_t* mode;
  const char* reported;            // the stand-in's last report before the box is answered
  const wchar_t* message;          // in the one box
  // Counted over the whole run, the first start included: 1 means the web view was kept, 2 that
  // one more was made.
  std::size_t environments_after;  // a new web view for a browser exit
  // Stays 0 where a new web view is made, since that one navigates to the page and has nothing to
  // reload.
  std::size_t reloads_after;
};

class ProcessFailures : public FakeRuntime, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProcessFailures, AskOnceAndBringThePageBack) {
  const FailureCase& c = GetParam();
  const auto program = start(c.mode);
  // Waits for the last report, so that all failures of the case have been raised before the boxes
  // are counted.
  ASSERT_TRUE(wait_for_call(*program, c.reported));
  const HWND box = program->wait_for_window(L"#32770");
  ASSERT_NE(box, nullptr) << "the failure went unanswered";
  // Reports that came meanwhile open no box inside the first.
  Sleep(300);
  EXPECT_EQ(windows_of(program->id(), L"#32770").size(), 1u);
  EXPECT_NE(message_of(box).find(c.message), std::wstring::npos) << to_utf8(message_of(box));
  PostMessageW(box, WM_COMMAND, IDYES, 0);
  // The two ways back leave different traces. A new web view shows as a second "navigate" line,
  // the first being from start-up; a page that is kept shows as "reload".
  if (c.environments_after > 1)
    EXPECT_TRUE(program->wait_for([&] {
      return calls_starting("navigate").size() == 2 ? reinterpret_cast<HWND>(1) : nullptr;
    })) << "the web view was not made again";
  else
    EXPECT_TRUE(wait_for_call(*program, "reload"));
  // Leaves time for a late second box or a surplus attempt. The counts below are exact, so they
  // must be taken after it.
  Sleep(1500);
  EXPECT_TRUE(windows_of(program->id(), L"#32770").empty())
      << "asked again after the page came back";
  EXPECT_EQ(calls_starting("create-environment").size(), c.environments_after);
  EXPECT_EQ(calls_starting("reload").size(), c.reloads_after);
  EXPECT_EQ(close_window(*program), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, ProcessFailures,
    ::testing::Values(FailureCase{L"browser-exit", "browser-exit",
                                  L"The web view of Varnok Flasher ended", 2, 0},
                      FailureCase{L"page-and-browser", "browser-exit",
                                  L"The web view of Varnok Flasher ended", 2, 0},
                      FailureCase{L"hang", "unresponsive 4", L"stopped responding", 1, 1}),
    [](const ::testing::TestParamInfo<FailureCase>& tested) {
      // googletest allows no hyphen in a test name, so "page-and-browser" becomes
      // "page_and_browser".
      std::string name = to_utf8(tested.param.mode);
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The lines of `lines` after the first that equals `line`.
std::vector<std::string> after(const std::vector<std::string>& lines, const std::string& line) {
  // Without such a line the result is empty, which would also pass a check that nothing came
  // later. Callers must therefore make sure by other means that the line was logged.
  const auto found = std::find(lines.begin(), lines.end(), line);
  return found == lines.end() ? std::vector<std::string>{}
                              : std::vector<std::string>(std::next(found), lines.end());
}

// A download keeps its part file and resumes from it, so closing during one asks nothing.
TEST_F(FakeRuntime, EndsAtOnceWhenClosedDuringADownload) {
  SilentServer server;
  SetEnvironmentVariableW(L"VARNOK_FAKE_WEBVIEW2_URL", server.url().c_str());
  const auto program = start(L"command");
  ASSERT_TRUE(server.wait_for_request()) << "the page's download never started";
  const DWORD closed_at = GetTickCount();
  EXPECT_EQ(close_window(*program), 0u) << "ended badly, or not at all";
  EXPECT_LT(GetTickCount() - closed_at, 10000u) << "waited for the download";
  EXPECT_TRUE(called("close")) << "the web view was not closed with the window";
  const std::vector<std::string> late = after(calls(), "close");
  EXPECT_EQ(std::count(late.begin(), late.end(), "script 1"), 0) << "a script after the close";
}

// The browser process ends while the page's download runs; the page of the new web view cancels
// it, and the download's answer, late, is for a page that no longer exists.
TEST_F(FakeRuntime, ALateAnswerNeverReachesTheWebViewItsPageLeft) {
  SilentServer server;
  SetEnvironmentVariableW(L"VARNOK_FAKE_WEBVIEW2_URL", server.url().c_str());
  const auto program = start(L"command-then-browser-exit");
  ASSERT_TRUE(server.wait_for_request()) << "the page's download never started";
  const HWND box = program->wait_for_window(L"#32770");
  ASSERT_NE(box, nullptr) << "the browser's exit went unanswered";
  PostMessageW(box, WM_COMMAND, IDYES, 0);
  ASSERT_TRUE(wait_for_call(*program, "cancel posted")) << "no new web view";
  // The hang-up is seen from the server's side, so it shows that the connection really closed and
  // not merely that a cancel was asked for.
  ASSERT_TRUE(server.wait_for_hang_up()) << "the download was not canceled";
  // Its answer goes through the main thread's queue, right behind the cancel's.
  Sleep(1000);
  EXPECT_TRUE(program->running());
  EXPECT_EQ(close_window(*program), 0u);
  // Cuts at the first "close", that of the web view given up after the browser's exit. What
  // follows belongs to the new one, so "script 2" must be there and "script 1" must not.
  const std::vector<std::string> late = after(calls(), "close");
  EXPECT_EQ(std::count(late.begin(), late.end(), "script 1"), 0)
      << "the retired web view was sent the download's answer";
  EXPECT_GT(std::count(late.begin(), late.end(), "script 2"), 0)
      << "the new page had no answer to its cancel";
}

// The system folder's PowerShell replaced, for one test, by one that waits until the test lets
// it go (fake_runtime/held_powershell.cpp): a flash of the real program is held at its listing of
// the disks, a known point by construction.
class HeldPowerShell {
 public:
  HeldPowerShell()
      : held_(CreateEventW(nullptr, TRUE, FALSE, L"VarnokTest.PowerShell.Held")),
        release_(CreateEventW(nullptr, TRUE, FALSE, L"VarnokTest.PowerShell.Release")) {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    program_ = fs::path(system) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    kept_ = program_;
    kept_ += L".kept";
    std::error_code error;
    fs::rename(program_, kept_, error);
    installed_ = !error && fs::copy_file(test_folder() / L"fake-runtime" / L"held_powershell.exe",
                                         program_, error);
  }
  HeldPowerShell(const HeldPowerShell&) = delete;
  HeldPowerShell& operator=(const HeldPowerShell&) = delete;
  ~HeldPowerShell() {
    release();
    std::error_code ignored;
    fs::remove(program_, ignored);
    fs::rename(kept_, program_, ignored);
    CloseHandle(held_);
    CloseHandle(release_);
  }

  bool installed() const { return installed_; }
  bool wait_until_held() const { return WaitForSingleObject(held_, kPatienceMs) == WAIT_OBJECT_0; }
  void release() const { SetEvent(release_); }

 private:
  HANDLE held_;
  HANDLE release_;
  fs::path program_;
  fs::path kept_;
  bool installed_ = false;
};

// Neither a click on the window's X nor a restart ends a flash unasked: the session's end is held
// back, closing asks, "Keep writing" keeps the window, and after "Stop" the window stays until the
// stopped flash has ended.
TEST_F(FakeRuntime, ClosingDuringAFlashAsksAndTheWindowStaysUntilTheStoppedFlashEnds) {
  const HeldPowerShell powershell;
  ASSERT_TRUE(powershell.installed());
  // "abc" is named by its own hash: the checksum passes and the flash goes on to the listing.
  const fs::path image = folder_ / L"varnok-1.0-ba7816bf8f01cfea.img";
  std::ofstream(image, std::ios::binary) << "abc";
  SetEnvironmentVariableW(L"VARNOK_FAKE_WEBVIEW2_IMAGE", image.c_str());
  const auto program = start(L"flash");
  ASSERT_TRUE(powershell.wait_until_held()) << "the flash never reached its listing";
  const HWND window = window_of(program->id(), L"VarnokFlasherWindow");
  ASSERT_NE(window, nullptr);

  DWORD_PTR may_end = TRUE;
  ASSERT_NE(
      SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, kPatienceMs, &may_end), 0);
  EXPECT_EQ(may_end, static_cast<DWORD_PTR>(FALSE)) << "a restart would end the flash unasked";

  for (const wchar_t* answer : {L"Keep writing", L"Stop"}) {
    SCOPED_TRACE(to_utf8(answer));
    PostMessageW(window, WM_CLOSE, 0, 0);
    const HWND box = program->wait_for_window(L"#32770");
    ASSERT_NE(box, nullptr) << "closed without a question";
    EXPECT_NE(dialog_text(box).find(L"A card is being written. Stop and leave the card erased?"),
              std::wstring::npos)
        << to_utf8(dialog_text(box));
    ASSERT_TRUE(press_button(box, answer));
    program->wait_for(
        [&] { return window_of(program->id(), L"#32770") == nullptr ? window : nullptr; });
    // A window that answers a message after the box has gone has acted on the press.
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, kPatienceMs, nullptr);
    EXPECT_TRUE(IsWindow(window)) << "the window went while the card was being written";
  }
  powershell.release();
  EXPECT_EQ(program->exit_code(), 0u) << "the window did not go once the stopped flash ended";
}

TEST_F(FakeRuntime, ClosingWaitsForTheBrowserToLetGoOfTheDataFolder) {
  const auto program = start(L"slow-exit");
  ASSERT_TRUE(wait_for_call(*program, kPage));
  EXPECT_EQ(close_window(*program), 0u);
  const std::vector<std::string> lines = calls();
  const auto closed = std::find(lines.begin(), lines.end(), "close");
  ASSERT_NE(closed, lines.end());
  // The search starts at "close", so an exit logged earlier does not count. The program has
  // already ended here; had it left too soon, the line would be missing.
  EXPECT_NE(std::find(closed, lines.end(), "browser-exited"), lines.end())
      << "ended before its browser process let go of the data folder";
}

}  // namespace
}  // namespace varnok::host::testing
