// The library's entry routine on Windows: it only reports success, so that
// loading and unloading the DLL run none of the library's own code.
#if defined(_WIN32)
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
#endif
