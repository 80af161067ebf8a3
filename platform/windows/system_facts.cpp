/*
 * Describes the machine as text: Windows version, elevation, WebView2 runtime and physical drives.
 * Each fact has its own helper, and read_system_facts only puts their answers together. The
 * helpers for the version and the runtime put a failure into words, so the caller gets a text in
 * either case.
 */
#include "platform/system_facts.h"

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/app/utf8.h"
#include "platform/process_identity.h"
#include "platform/windows/desktop_user.h"
#include "platform/windows/windows_disk_drives.h"

namespace varnok {
namespace {

// GetVersionEx answers what the program's manifest claims to support; ntdll tells the truth.
std::string windows_version() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  // RtlGetVersion tells by this size which structure it was given, so it is set before the call.
  info.dwOSVersionInfoSize = sizeof(info);
  const auto get_version = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (get_version == nullptr || get_version(&info) != 0)
    return "Windows (version unknown)";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." +
         std::to_string(info.dwMinorVersion) + " build " + std::to_string(info.dwBuildNumber);
}

std::string elevation() {
  // Asked separately because elevated_as_another_user answers No both for a process that is not
  // elevated and for one elevated as the desktop's own user.
  if (!windows::process_is_elevated())
    return "not elevated";
  switch (windows::elevated_as_another_user()) {
    case windows::AnotherUser::Yes:
      return "elevated, as another user than the desktop's";
    case windows::AnotherUser::Unknown:
      return "elevated, as a user who may not be the desktop's (the desktop's user is unknown)";
    case windows::AnotherUser::No:
      break;
  }
  return "elevated";
}

// As the window program finds it: through WebView2Loader.dll beside this program.
std::string web_view_runtime() {
  const auto program = current_executable_path();
  if (!program)
    return "unknown (the program's folder is unknown)";
  const std::filesystem::path dll = program->parent_path() / L"WebView2Loader.dll";
  // The full path picks the DLL itself; the flag limits the search for the DLLs it imports to
  // System32.
  HMODULE loader = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader == nullptr)
    return "unknown (no WebView2Loader.dll beside the program)";
  using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  const auto get_version = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(
      GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  std::string answer = "not installed";
  LPWSTR version = nullptr;
  // A missing function, a failed call and an empty version all leave the answer at "not
  // installed".
  if (get_version != nullptr && SUCCEEDED(get_version(nullptr, &version)) && version != nullptr &&
      *version != L'\0')
    answer = wide_to_utf8_lossy(version);
  // The loader allocates the text for the caller to free, and freeing null does nothing, so this
  // line serves failure as well.
  CoTaskMemFree(version);
  FreeLibrary(loader);
  return answer;
}

std::vector<std::string> physical_drives() {
  std::vector<std::string> names;
  for (const std::uint32_t number : physical_drive_numbers())
    names.push_back("PhysicalDrive" + std::to_string(number));
  return names;
}

}  // namespace

SystemFacts read_system_facts() {
  return {windows_version(), elevation(), web_view_runtime(), physical_drives()};
}

}  // namespace varnok
