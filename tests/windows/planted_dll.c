/* A DLL that a test puts beside a program under a system DLL's name, as a planted one would be.
   Loaded, it appends a line to the file VARNOK_PLANTED_MARKER names and then refuses to load, so
   a program that takes it shows it twice: by the mark, and by the failed load. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)self;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH)
    return TRUE;
  wchar_t marker[MAX_PATH];
  if (GetEnvironmentVariableW(L"VARNOK_PLANTED_MARKER", marker, MAX_PATH) != 0) {
    HANDLE file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, "loaded\n", 7, &written, NULL);
      CloseHandle(file);
    }
  }
  return FALSE;
}
