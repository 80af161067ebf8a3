#pragma once

// The real window program started as a process of its own, and what a user would see of it:
// its windows and message boxes, found through the window manager as a screen reader finds them.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnok::host::testing {

constexpr DWORD kPatienceMs = 60000;

// This test program's own folder: build/tests/windows/host.
inline std::filesystem::path test_folder() {
  std::vector<wchar_t> path(32768, L'\0');
  GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return std::filesystem::path(path.data()).parent_path();
}

inline std::filesystem::path window_program() {
  return test_folder() / L"../../../app/varnok-flasher.exe";
}

struct Matching {
  DWORD process;
  std::wstring class_name;
  std::vector<HWND> windows;
};

inline BOOL CALLBACK collect_window(HWND window, LPARAM data) {
  auto* matching = reinterpret_cast<Matching*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (owner == matching->process && matching->class_name == name && IsWindowVisible(window))
    matching->windows.push_back(window);
  return TRUE;
}

// The visible top-level windows of `process` of the given class ("#32770" for a message box),
// the topmost first: boxes opened one inside another are each a window of their own.
inline std::vector<HWND> windows_of(DWORD process, const wchar_t* class_name) {
  Matching matching{process, class_name, {}};
  EnumWindows(collect_window, reinterpret_cast<LPARAM>(&matching));
  return matching.windows;
}

inline HWND window_of(DWORD process, const wchar_t* class_name) {
  const std::vector<HWND> windows = windows_of(process, class_name);
  return windows.empty() ? nullptr : windows.front();
}

inline std::wstring text_of(HWND window) {
  wchar_t text[2048] = {};
  GetWindowTextW(window, text, 2048);
  return text;
}

// The message box's text is its static control 0xFFFF.
inline std::wstring message_of(HWND box) {
  HWND text = GetDlgItem(box, 0xFFFF);
  return text != nullptr ? text_of(text) : std::wstring();
}

inline BOOL CALLBACK add_static_text(HWND control, LPARAM data) {
  wchar_t class_name[64] = {};
  GetClassNameW(control, class_name, 64);
  if (std::wstring(class_name) == L"Static")
    *reinterpret_cast<std::wstring*>(data) += text_of(control);
  return TRUE;
}

// Every text a dialog shows, one after another: a task dialog keeps its text in controls of its
// own choosing.
inline std::wstring dialog_text(HWND dialog) {
  std::wstring text;
  EnumChildWindows(dialog, add_static_text, reinterpret_cast<LPARAM>(&text));
  return text;
}

// Presses the dialog's button labelled `label` as a click does; false when it has none.
inline bool press_button(HWND dialog, const std::wstring& label) {
  HWND button = FindWindowExW(dialog, nullptr, L"Button", label.c_str());
  if (button == nullptr)
    return false;
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
               reinterpret_cast<LPARAM>(button));
  return true;
}

// A started program; ended by force if a test leaves it running.
class Program {
 public:
  Program(const std::filesystem::path& program, const std::wstring& arguments = L"") {
    std::wstring command = L"\"" + program.wstring() + L"\"" + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    started_ = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &process_) != FALSE;
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (!started_)
      return;
    if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0)
      TerminateProcess(process_.hProcess, 99);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }

  bool started() const { return started_; }
  DWORD id() const { return process_.dwProcessId; }
  bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }

  // Waits until `ready` gives a window, or the program ends, or patience runs out.
  template <typename Ready>
  HWND wait_for(Ready ready) const {
    for (DWORD waited = 0; waited < kPatienceMs; waited += 50) {
      if (HWND found = ready())
        return found;
      if (WaitForSingleObject(process_.hProcess, 50) == WAIT_OBJECT_0)
        return ready();
    }
    return nullptr;
  }
  HWND wait_for_window(const wchar_t* class_name) const {
    return wait_for([&] { return window_of(id(), class_name); });
  }

  // The exit code once the program has ended, or none when it did not end in time.
  std::optional<DWORD> exit_code() const {
    if (WaitForSingleObject(process_.hProcess, kPatienceMs) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
};

}  // namespace varnok::host::testing
