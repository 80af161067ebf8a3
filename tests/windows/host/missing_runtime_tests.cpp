#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPatienceMs = 60000;

std::filesystem::path window_program() {
  std::vector<wchar_t> path(32768, L'\0');
  GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // build/tests/windows/host/this.exe -> build/app/varnok-flasher.exe
  return std::filesystem::path(path.data()).parent_path() / L"../../../app/varnok-flasher.exe";
}

struct Found {
  DWORD process;
  std::wstring class_name;
  HWND window = nullptr;
};

BOOL CALLBACK find_window(HWND window, LPARAM data) {
  auto* wanted = reinterpret_cast<Found*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (owner != wanted->process || wanted->class_name != name || !IsWindowVisible(window))
    return TRUE;
  wanted->window = window;
  return FALSE;
}

HWND window_of(DWORD process, const wchar_t* class_name) {
  Found found{process, class_name};
  EnumWindows(find_window, reinterpret_cast<LPARAM>(&found));
  return found.window;
}

std::wstring text_of(HWND window) {
  wchar_t text[2048] = {};
  GetWindowTextW(window, text, 2048);
  return text;
}

// The message box's text is its static control 0xFFFF.
std::wstring message_of(HWND box) {
  HWND text = GetDlgItem(box, 0xFFFF);
  return text != nullptr ? text_of(text) : std::wstring();
}

// Wine has no WebView2 runtime: the real program must say what it needs, open no empty window,
// and end with 1 once the message is dismissed.
TEST(MissingRuntime, TheProgramSaysWhatItNeedsAndExitsWithOne) {
  const std::filesystem::path program = window_program();
  ASSERT_TRUE(std::filesystem::exists(program)) << program.string();
  std::wstring command = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &started));
  HWND box = nullptr;
  for (DWORD waited = 0; box == nullptr && waited < kPatienceMs; waited += 100) {
    if (WaitForSingleObject(started.hProcess, 100) == WAIT_OBJECT_0)
      break;
    box = window_of(started.dwProcessId, L"#32770");
  }
  EXPECT_NE(box, nullptr) << "no message box appeared";
  if (box != nullptr) {
    EXPECT_EQ(text_of(box), L"Varnok Flasher");
    const std::wstring message = message_of(box);
    EXPECT_NE(message.find(L"Microsoft Edge WebView2 Runtime"), std::wstring::npos);
    EXPECT_NE(message.find(L"https://developer.microsoft.com/microsoft-edge/webview2/"),
              std::wstring::npos);
    EXPECT_EQ(window_of(started.dwProcessId, L"VarnokFlasherWindow"), nullptr)
        << "an empty window opened";
    // Still waiting for the user: the program has not ended on its own.
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  const DWORD ended = WaitForSingleObject(started.hProcess, kPatienceMs);
  if (ended != WAIT_OBJECT_0)
    TerminateProcess(started.hProcess, 99);
  EXPECT_EQ(ended, WAIT_OBJECT_0) << "the program did not end after the message";
  DWORD code = 0;
  GetExitCodeProcess(started.hProcess, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
}

}  // namespace
