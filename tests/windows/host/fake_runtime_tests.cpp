// The real window program's start-up against a stand-in for the WebView2 runtime (see
// fake_runtime/fake_webview2_loader.cpp): a copy of varnok-flasher.exe beside the stand-in's
// WebView2Loader.dll, with the calls it made read back from the stand-in's log and its message
// boxes read from the screen.

#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::unique_ptr<Program> start(const wchar_t* mode) {
    SetEnvironmentVariableW(L"VARNOK_FAKE_WEBVIEW2", mode);
    auto program = std::make_unique<Program>(folder_ / L"varnok-flasher.exe");
    EXPECT_TRUE(program->started());
    return program;
  }

  std::vector<std::string> calls() const {
    std::ifstream file(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
      lines.push_back(line);
    return lines;
  }
  bool called(const std::string& call) const {
    const std::vector<std::string> lines = calls();
    return std::find(lines.begin(), lines.end(), call) != lines.end();
  }
  // Waits until the stand-in has logged `call`.
  bool wait_for_call(const Program& program, const std::string& call) const {
    return program.wait_for([&] { return called(call) ? reinterpret_cast<HWND>(1) : nullptr; }) !=
           nullptr;
  }
  std::vector<std::string> calls_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : calls())
      if (line.rfind(prefix, 0) == 0)
        found.push_back(line);
    return found;
  }

  fs::path folder_;
  fs::path log_;
  static inline int runs_ = 0;
};

// Closes the program's window as the user would and gives its exit code.
std::optional<DWORD> close_window(const Program& program) {
  if (HWND window = window_of(program.id(), L"VarnokFlasherWindow"))
    PostMessageW(window, WM_CLOSE, 0, 0);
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
  ASSERT_GE(lines.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), expected_start);
  const auto at = [&](const std::string& call) {
    return std::distance(lines.begin(), std::find(lines.begin(), lines.end(), call));
  };
  EXPECT_LT(at(expected_start[1]), at("create-controller"));
  EXPECT_LT(at("add-script"), at("script-added"));
  EXPECT_LT(at("script-added"), at(kPage)) << "navigated before the host script was in place";
  for (const char* setting : {"zoom off", "shortcuts off", "pinch off", "swipe off",
                              "downloads watched", "drop off", "browser-exit watched"})
    EXPECT_TRUE(called(setting)) << setting;
  EXPECT_TRUE(wait_for_call(*program, "move-focus")) << "the focus never went into the page";

  const HWND window = window_of(program->id(), L"VarnokFlasherWindow");
  ASSERT_NE(window, nullptr);
  SetWindowPos(window, nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(wait_for_call(*program, "position-changed"));

  EXPECT_EQ(close_window(*program), 0u);
  EXPECT_TRUE(called("close")) << "the web view was not closed with the window";
}

TEST_F(FakeRuntime, TriesAgainWhenTheDataFolderIsStillHeld) {
  const auto program = start(L"denied-once");
  ASSERT_TRUE(wait_for_call(*program, kPage));
  EXPECT_EQ(calls_starting("create-environment").size(), 2u);
  EXPECT_EQ(window_of(program->id(), L"#32770"), nullptr) << "an error showed despite the retry";
  EXPECT_EQ(close_window(*program), 0u);
}

TEST_F(FakeRuntime, StartsOnceTheDataFolderIsLetGoWithinItsBudget) {
  const DWORD started_at = GetTickCount();
  const auto program = start(L"held=3");
  ASSERT_TRUE(wait_for_call(*program, kPage));
  const DWORD took = GetTickCount() - started_at;
  EXPECT_GE(took, 3000u);
  EXPECT_LT(took, 10000u) << "waited longer than the folder was held";
  EXPECT_GT(calls_starting("create-environment").size(), 2u);
  EXPECT_EQ(window_of(program->id(), L"#32770"), nullptr) << "an error showed despite the retry";
  EXPECT_EQ(close_window(*program), 0u);
}

TEST_F(FakeRuntime, DoesNotRetryWhatNoWaitingMends) {
  const auto program = start(L"broken");
  const HWND box = program->wait_for_window(L"#32770");
  ASSERT_NE(box, nullptr) << "no error appeared";
  EXPECT_NE(message_of(box).find(L"(0x80004005)"), std::wstring::npos);
  EXPECT_EQ(calls_starting("create-environment").size(), 1u);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(program->exit_code(), 1u);
}

TEST_F(FakeRuntime, SaysWhatFailedAndWhereOnceTheRetriesAreSpent) {
  const auto program = start(L"failing");
  const HWND box = program->wait_for_window(L"#32770");
  ASSERT_NE(box, nullptr) << "no error appeared";
  EXPECT_EQ(text_of(box), L"Varnok Flasher");
  const std::string message = to_utf8(message_of(box));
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
  std::size_t environments_after;  // a new web view for a browser exit
  std::size_t reloads_after;
};

class ProcessFailures : public FakeRuntime, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProcessFailures, AskOnceAndBringThePageBack) {
  const FailureCase& c = GetParam();
  const auto program = start(c.mode);
  ASSERT_TRUE(wait_for_call(*program, c.reported));
  const HWND box = program->wait_for_window(L"#32770");
  ASSERT_NE(box, nullptr) << "the failure went unanswered";
  // Reports that came meanwhile open no box inside the first.
  Sleep(300);
  EXPECT_EQ(windows_of(program->id(), L"#32770").size(), 1u);
  EXPECT_NE(message_of(box).find(c.message), std::wstring::npos) << to_utf8(message_of(box));
  PostMessageW(box, WM_COMMAND, IDYES, 0);
  if (c.environments_after > 1)
    EXPECT_TRUE(program->wait_for([&] {
      return calls_starting("navigate").size() == 2 ? reinterpret_cast<HWND>(1) : nullptr;
    })) << "the web view was not made again";
  else
    EXPECT_TRUE(wait_for_call(*program, "reload"));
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
      std::string name = to_utf8(tested.param.mode);
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(FakeRuntime, ClosingWaitsForTheBrowserToLetGoOfTheDataFolder) {
  const auto program = start(L"slow-exit");
  ASSERT_TRUE(wait_for_call(*program, kPage));
  EXPECT_EQ(close_window(*program), 0u);
  const std::vector<std::string> lines = calls();
  const auto closed = std::find(lines.begin(), lines.end(), "close");
  ASSERT_NE(closed, lines.end());
  EXPECT_NE(std::find(closed, lines.end(), "browser-exited"), lines.end())
      << "ended before its browser process let go of the data folder";
}

}  // namespace
}  // namespace varnok::host::testing
