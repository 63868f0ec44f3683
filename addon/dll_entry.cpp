// The DLL entry point of a module linked without a C runtime (Windows on
// arm64), where the C runtime's own would otherwise be. The module has
// nothing to set up or tear down when a process or thread attaches or
// detaches, so every call is accepted.
#include <windows.h>

extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
