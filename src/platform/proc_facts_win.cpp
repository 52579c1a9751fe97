/* The process facts of platform/proc_facts.h on Windows: the image from
 * QueryFullProcessImageNameW, opened for reading and handed to the C
 * runtime as a descriptor; the start from GetProcessTimes, on the seam's
 * uptime clock (GetTickCount64).
 *
 * Windows gives no handle to the image a process runs, only its path: the
 * file is opened by that path, so a file put in its place since the start
 * is the one read. The creation time is a wall-clock time: a start on the
 * uptime clock is now's uptime less the process's age by the wall clock,
 * so a step of the wall clock since the start moves it by as much. */
#include "platform/proc_facts.h"
#include "platform/posix_win.h"

#include <windows.h>

#include <errno.h>
#include <io.h>

static int errno_of(DWORD e)
{
    switch (e) {
    case ERROR_INVALID_PARAMETER:
        return ESRCH;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    default:
        return EIO;
    }
}

static bool still_active(HANDLE h)
{
    DWORD code = 0;
    return GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
}

extern "C" int kvo_process_exe_open(uint32_t pid, struct stat *st)
{
    if (pid == 0)
        return -ESRCH;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr)
        return -errno_of(GetLastError());
    wchar_t path[32768];
    DWORD n = sizeof path / sizeof path[0];
    /* An ended process that someone still holds open has no image any
     * more, as a zombie has none on Linux. */
    bool ok = still_active(h) && QueryFullProcessImageNameW(h, 0, path, &n);
    CloseHandle(h);
    if (!ok)
        return -ENOENT;
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return -errno_of(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(f) != FILE_TYPE_DISK || !GetFileInformationByHandle(f, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(f);
        return -EINVAL;
    }
    int fd = _open_osfhandle((intptr_t)f, _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(f);
        return -EMFILE;
    }
    struct stat local;
    if (kvo_posix_fstat(fd, st != nullptr ? st : &local) != 0) {
        int e = errno;
        _close(fd);
        return -e;
    }
    return fd;
}

extern "C" int kvo_process_start_ms(uint32_t pid, uint64_t *start_ms)
{
    if (pid == 0 || start_ms == nullptr)
        return -EINVAL;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr)
        return -errno_of(GetLastError());
    FILETIME created, exited, kernel, user, now;
    bool ok = GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
    DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok)
        return -errno_of(e);
    GetSystemTimeAsFileTime(&now);
    uint64_t c = ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
    uint64_t t = ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
    uint64_t age_ms = t > c ? (t - c) / 10000 : 0;
    uint64_t up = GetTickCount64();
    *start_ms = up > age_ms ? up - age_ms : 0;
    return 0;
}
