/* Windows tests: CreateProcessA for the children the tests start.
 * Under Wine a new process now and then dies while it sets itself up
 * ("failed to map the shared user data": its address space already holds
 * something where Wine puts that page), and CreateProcess then fails with
 * ERROR_INTERNAL_ERROR. That is the emulator losing the child, not what a
 * test checks, so such a start is made again, a few times at most; every
 * other failure is returned at once. */
#ifndef KVO_TEST_COMMON_WIN_PROCESS_H
#define KVO_TEST_COMMON_WIN_PROCESS_H

#ifdef _WIN32
#include <windows.h>

inline BOOL test_create_process(char *cmd, BOOL inherit, DWORD flags, const char *cwd, STARTUPINFOA *si,
                                PROCESS_INFORMATION *pi)
{
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < 5; attempt++) {
        ok = CreateProcessA(nullptr, cmd, nullptr, nullptr, inherit, flags, nullptr, cwd, si, pi);
        if (ok || GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    return ok;
}
#endif

#endif
