/* The agent lock on Windows: <root>\var\run\kvo-agent.lock, one byte far
 * past the pid text locked with LockFileEx for the life of the process.
 * The system drops the lock when the process ends, however it ends. The
 * locked byte is not one the pid is read from, so a second agent can still
 * name the holder in its refusal. */
#include "agent_lock.h"

#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform/posix_win.h"

#define LOCK_OFFSET 0x40000000u

static HANDLE s_lock;

/* A directory this makes is private to the agent's side, as 0700 makes it
 * on Linux; one that is there already is used as it is. */
static int make_dir(const char *path)
{
    return mkdir(path, 0700) == 0 || errno == EEXIST ? 0 : -1;
}

static pid_t read_holder(HANDLE h)
{
    char text[32] = {0};
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    DWORD n = 0;
    if (!ReadFile(h, text, sizeof text - 1, &n, &at) || n == 0)
        return 0;
    char *end = NULL;
    long pid = strtol(text, &end, 10);
    return end != text && pid > 0 ? (pid_t)pid : 0;
}

int agent_lock_take(const char *root, pid_t *holder, char *why, size_t why_size)
{
    *holder = 0;
    why[0] = '\0';
    char var[4096], run[4096], file[4096];
    snprintf(var, sizeof var, "%s\\var", root);
    snprintf(run, sizeof run, "%s\\var\\run", root);
    snprintf(file, sizeof file, "%s\\" AGENT_LOCK_NAME, run);
    if (make_dir(var) != 0 || make_dir(run) != 0) {
        snprintf(why, why_size, "cannot create %s: %s", run, strerror(errno));
        return -1;
    }
    /* var\run may not be a reparse point: the lock file is rewritten. */
    int dfd = open(run, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        snprintf(why, why_size, "cannot open %s: %s", run,
                 errno == ELOOP || errno == ENOTDIR ? "not a directory (a reparse point?)"
                                                    : strerror(errno));
        return -1;
    }
    close(dfd);
    HANDLE h = CreateFileA(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           NULL, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        snprintf(why, why_size, "cannot open %s: error %lu", file, (unsigned long)GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        info.nNumberOfLinks != 1) {
        snprintf(why, why_size, "%s is not a regular file with one link", file);
        CloseHandle(h);
        return -1;
    }
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = LOCK_OFFSET;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        DWORD err = GetLastError();
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
            *holder = read_holder(h);
            CloseHandle(h);
            return 1;
        }
        snprintf(why, why_size, "cannot lock %s: error %lu", file, (unsigned long)err);
        CloseHandle(h);
        return -1;
    }
    /* The lock is what counts; the pid is only for the message. */
    char text[32];
    int n = snprintf(text, sizeof text, "%lu\n", (unsigned long)GetCurrentProcessId());
    DWORD put = 0;
    memset(&at, 0, sizeof at);
    if (SetFilePointer(h, 0, NULL, FILE_BEGIN) == 0 && SetEndOfFile(h))
        WriteFile(h, text, (DWORD)n, &put, &at);
    s_lock = h;
    return 0;
}

int agent_lock_probe(const char *root, int32_t *pid)
{
    *pid = 0;
    char file[4096];
    snprintf(file, sizeof file, "%s\\var\\run\\" AGENT_LOCK_NAME, root);
    HANDLE h = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND
                   ? 0
                   : -1;
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = LOCK_OFFSET;
    int held;
    /* A shared lock of the byte is refused while the agent holds it. */
    if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        UnlockFileEx(h, 0, 1, 0, &at);
        held = 0;
    } else {
        held = GetLastError() == ERROR_LOCK_VIOLATION ? 1 : -1;
    }
    if (held == 1)
        *pid = (int32_t)read_holder(h);
    CloseHandle(h);
    return held;
}
