#pragma once

#include <windows.h>

namespace varnok::windows {

// A DLL that is not among the system's KnownDLLs, loaded when first needed from System32 only:
// imported statically it would be searched for in the program's folder first, before the
// program could restrict the search.
class SystemLibrary {
 public:
  explicit SystemLibrary(const wchar_t* name)
      : module_(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;
  ~SystemLibrary() {
    if (module_ != nullptr)
      FreeLibrary(module_);
  }

  // The named function, or null when the DLL or the function is missing.
  template <typename Function>
  Function find(const char* name) const {
    if (module_ == nullptr)
      return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

}  // namespace varnok::windows
