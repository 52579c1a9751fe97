/* The child program of the capture plugin's Windows tests.
 *
 *   cap_child.exe wait [ARGS...]   says "ready" on stdout, then runs until
 *                                  its stdin reaches its end
 *   cap_child.exe spawn            starts "cap_child.exe wait" with the same
 *                                  stdin and stdout, writes its pid, exits
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

static int wait_for_stdin_end(void)
{
    fputs("ready\n", stdout);
    fflush(stdout);
    char buf[64];
    DWORD n = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(in, buf, sizeof(buf), &n, nullptr) && n > 0) {
    }
    return 0;
}

static int spawn_and_leave(void)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t cmd[MAX_PATH + 16];
    _snwprintf(cmd, sizeof(cmd) / sizeof(cmd[0]), L"\"%ls\" wait", self);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return 1;
    printf("%lu\n", (unsigned long)pi.dwProcessId);
    fflush(stdout);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "wait") == 0)
        return wait_for_stdin_end();
    if (argc >= 2 && strcmp(argv[1], "spawn") == 0)
        return spawn_and_leave();
    return 2;
}
