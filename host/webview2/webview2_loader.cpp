/*
 * Loads WebView2Loader.dll at run time, looks up its two entry points and confirms that a runtime
 * is installed. load() hands out a loader only when all of that succeeded, which is why
 * create_environment() calls the stored pointer without a check. The module stays loaded because
 * create_ points into it. clear_webview2_overrides() changes this process's environment, so it has
 * an effect only on loader calls made after it.
 */
#include "host/webview2/webview2_loader.h"

#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "host/webview2/wide_text.h"

namespace varnok::host {
namespace {

using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

std::filesystem::path program_folder() {
  std::vector<wchar_t> path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return std::filesystem::path(std::wstring(path.data(), length)).parent_path();
}

template <typename Function>
Function find(HMODULE module, const char* name) {
  // The step through void* keeps GCC from warning about a cast between unrelated function types. A
  // missing export gives null, which load() checks.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

tl::expected<WebView2Loader, WebViewUnavailable> WebView2Loader::load() {
  // By full path: a DLL of that name elsewhere on the search path is never taken, and the
  // system DLLs it needs come from System32 only, never from beside the program.
  const std::filesystem::path dll = program_folder() / L"WebView2Loader.dll";
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr)
    return tl::unexpected(WebViewUnavailable::NoLoader);
  const auto get_version = find<GetVersion>(module, "GetAvailableCoreWebView2BrowserVersionString");
  WebView2Loader loader;
  loader.create_ = find<CreateEnvironment>(module, "CreateCoreWebView2EnvironmentWithOptions");
  if (get_version == nullptr || loader.create_ == nullptr)
    return tl::unexpected(WebViewUnavailable::NoLoader);
  LPWSTR version = nullptr;
  // Null asks about the installed runtime; create_environment() passes null too, so both mean the
  // same one.
  const HRESULT found = get_version(nullptr, &version);
  const bool installed = SUCCEEDED(found) && version != nullptr && *version != L'\0';
  if (installed)
    loader.runtime_version_ = to_utf8(version);
  // Freed before the early return so that both outcomes release it; null is accepted.
  CoTaskMemFree(version);
  if (!installed)
    return tl::unexpected(WebViewUnavailable::NoRuntime);
  return loader;
}

HRESULT WebView2Loader::create_environment(
    const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  return create_(nullptr, user_data_folder.c_str(), nullptr, done);
}

void clear_webview2_overrides() {
  std::vector<std::wstring> names;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // NAME=value entries, one after another, ended by an empty one.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring text(entry);
      // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose name
      // itself begins with '='.
      const std::wstring name = text.substr(0, text.find(L'=', 1));
      // Windows ignores case in variable names, so the prefix is compared in upper case.
      std::wstring upper = name;
      for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
      if (upper.rfind(L"WEBVIEW2_", 0) == 0)
        names.push_back(name);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const std::wstring& name : names)
    SetEnvironmentVariableW(name.c_str(), nullptr);
}

}  // namespace varnok::host
