// Stands in for PowerShell, so a test can hold a flash of the real window program at a known
// point: its listing of the disks. When the test has made the events below, it sets "held" and
// waits until the test sets "release"; then, as without them, it fails without printing anything.

#include <windows.h>

int main() {
  const HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"VarnokTest.PowerShell.Held");
  const HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, L"VarnokTest.PowerShell.Release");
  if (held != nullptr && release != nullptr) {
    SetEvent(held);
    WaitForSingleObject(release, INFINITE);
  }
  return 1;
}
