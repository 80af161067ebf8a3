#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

#include "host/webview2/wide_text.h"
#include "program_under_test.h"

namespace varnok::host::testing {
namespace {

// Wine has no WebView2 runtime: the real program must say what it needs, open no empty window,
// and end with 1 once the message is dismissed.
TEST(MissingRuntime, TheProgramSaysWhatItNeedsAndExitsWithOne) {
  const std::filesystem::path program = window_program();
  ASSERT_TRUE(std::filesystem::exists(program)) << program.string();
  const Program started(program);
  ASSERT_TRUE(started.started());
  const HWND box = started.wait_for_window(L"#32770");
  EXPECT_NE(box, nullptr) << "no message box appeared";
  if (box != nullptr) {
    EXPECT_EQ(text_of(box), L"Varnok Flasher");
    const std::wstring message = message_of(box);
    EXPECT_NE(message.find(L"Microsoft Edge WebView2 Runtime"), std::wstring::npos);
    EXPECT_NE(message.find(L"https://developer.microsoft.com/microsoft-edge/webview2/"),
              std::wstring::npos);
    EXPECT_EQ(window_of(started.id(), L"VarnokFlasherWindow"), nullptr) << "an empty window opened";
    // Still waiting for the user: the program has not ended on its own.
    EXPECT_TRUE(started.running());
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  EXPECT_EQ(started.exit_code(), 1u) << "the program did not end with 1 after the message";
}

// A GUI program has no console to print to: --help and --version answer in a message box and end
// with 0, before the runtime is looked for.
TEST(WindowProgram, AnswersHelpAndVersionInAMessageBox) {
  const std::pair<const wchar_t*, std::wstring> cases[] = {
      {L" --version", to_wide(std::string("varnok-flasher ") + VARNOK_APP_VERSION)},
      {L" -h", L"usage: varnok-flasher [--reset]"},
  };
  for (const auto& [arguments, expected] : cases) {
    const Program started(window_program(), arguments);
    ASSERT_TRUE(started.started());
    const HWND box = started.wait_for_window(L"#32770");
    ASSERT_NE(box, nullptr) << "no message box for" << to_utf8(arguments);
    EXPECT_EQ(text_of(box), L"Varnok Flasher");
    EXPECT_EQ(message_of(box).rfind(expected, 0), 0u) << to_utf8(message_of(box));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(started.exit_code(), 0u);
  }
}

}  // namespace
}  // namespace varnok::host::testing
