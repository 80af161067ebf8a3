#include "platform/program_start.h"

// clang-format off
#include <windows.h>
#include <delayimp.h>
#include <shellapi.h>
// clang-format on

#include <iostream>

#include "core/app/utf8.h"
#include "platform/windows/utf8_console.h"

namespace {

// The delay-loaded system DLLs (bcrypt, crypt32, winmm) come from System32 at their first use,
// whatever the search path is then: also for a first use before main has restricted it, from a
// static object's constructor.
FARPROC WINAPI load_delayed_from_system32(unsigned notice, PDelayLoadInfo load) {
  if (notice != dliNotePreLoadLibrary || load == nullptr || load->szDll == nullptr)
    return nullptr;
  return reinterpret_cast<FARPROC>(
      LoadLibraryExA(load->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

// Defined beside restrict_library_search, which every program calls: the linker then takes this
// hook and not the runtime's empty one.
constinit PfnDliHook __pfnDliNotifyHook2 = load_delayed_from_system32;

namespace varnok {

// Statically imported DLLs are all KnownDLLs, which always come from System32; the others are
// loaded later, delay-loaded (see the hook above) or by name at run time through LoadLibrary,
// which this default covers.
void restrict_library_search() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::vector<std::string> program_arguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; words != nullptr && i < count; ++i)
    arguments.push_back(wide_to_utf8_lossy(words[i]));
  LocalFree(words);
  return arguments;
}

TextStreams utf8_text_streams() {
  static Utf8Console out(STD_OUTPUT_HANDLE, std::cout);
  static Utf8Console err(STD_ERROR_HANDLE, std::cerr);
  return {out.stream(), err.stream()};
}

}  // namespace varnok
