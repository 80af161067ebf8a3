/*
 * Makes the process DPI aware and answers size questions that depend on DPI. Each function looks
 * up the newer Windows call when it runs and falls back to an older one if the call is missing or
 * fails.
 */
#include "host/webview2/dpi.h"

#include <shellscalingapi.h>

namespace varnok::host {
namespace {

// Newer user32 and shcore functions, looked up so the program still starts where they are
// missing.
template <typename Function>
Function find_function(const wchar_t* module, const char* name) {
  // A module found here gains no reference, and one loaded below is not freed, so the returned
  // pointer stays usable.
  HMODULE loaded = GetModuleHandleW(module);
  if (loaded == nullptr)
    loaded = LoadLibraryW(module);
  if (loaded == nullptr)
    return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(loaded, name)));
}

}  // namespace

void become_dpi_aware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  // A Windows that has the function may still refuse a context it does not know, so a failed call
  // moves on to the next choice.
  if (auto set_context =
          find_function<SetContext>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, then _V1 on Windows 10 before 1703.
    if (set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4))) ||
        set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-3))))
      return;
  }
  using SetAwareness = HRESULT(WINAPI*)(PROCESS_DPI_AWARENESS);
  if (auto set_awareness = find_function<SetAwareness>(L"shcore.dll", "SetProcessDpiAwareness")) {
    if (SUCCEEDED(set_awareness(PROCESS_PER_MONITOR_DPI_AWARE)))
      return;
  }
  SetProcessDPIAware();
}

UINT window_dpi(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  if (auto get_dpi = find_function<GetDpi>(L"user32.dll", "GetDpiForWindow")) {
    if (const UINT dpi = get_dpi(window); dpi != 0)
      return dpi;
  }
  HDC screen = GetDC(window);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(window, screen);
  // The result is never zero, so callers can divide by it.
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

SIZE outer_size_for(SIZE client, DWORD style, DWORD ex_style, UINT dpi) {
  // The frame grows outward from a client corner at the origin, so left and top turn negative.
  // With 8 pixels at the sides and bottom and 31 on top, 600 by 660 becomes (-8, -31, 608, 668), a
  // size of 616 by 699.
  RECT rect{0, 0, client.cx, client.cy};
  using Adjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  auto adjust = find_function<Adjust>(L"user32.dll", "AdjustWindowRectExForDpi");
  if (adjust == nullptr || !adjust(&rect, style, FALSE, ex_style, dpi))
    AdjustWindowRectEx(&rect, style, FALSE, ex_style);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace varnok::host
