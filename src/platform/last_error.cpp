/* The calling thread's last error, as GetLastError/SetLastError keep it. */
#include "platform/win32.h"

static thread_local DWORD t_last_error = ERROR_SUCCESS;

extern "C" DWORD GetLastError(void) { return t_last_error; }

extern "C" void SetLastError(DWORD code) { t_last_error = code; }
