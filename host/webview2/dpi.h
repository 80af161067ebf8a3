#pragma once

#include <windows.h>

namespace varnok::host {

// Per-monitor DPI awareness (v2 where Windows has it, else v1, else system-wide), asked for before
// any window exists.
void become_dpi_aware();

// The window's dots per inch (96 is a scale of 1).
UINT window_dpi(HWND window);

// The outer size a window of `style` needs for a client area of `client` at `dpi`.
SIZE outer_size_for(SIZE client, DWORD style, DWORD ex_style, UINT dpi);

}  // namespace varnok::host
