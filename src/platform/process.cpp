/* OpenProcess, GetProcessTimes and FileTimeToLocalFileTime over /proc, and
 * the process facts of platform/proc_facts.h. */
#include "handles.h"
#include "platform/proc_facts.h"
#include "platform/proc_read.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

/* 100 ns intervals between 1601-01-01 and 1970-01-01 (UTC). */
static const uint64_t k_epoch_diff = 116444736000000000ull;
static const uint64_t k_ticks_per_s = 10000000ull;

struct process_handle {
    kvo_handle base;
    uint32_t pid;
    uint64_t creation; /* FILETIME value, taken when opened */
};

static BOOL destroy_process(kvo_handle *h)
{
    delete (process_handle *)h;
    return TRUE;
}

static uint64_t clock_ticks(void)
{
    long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? (uint64_t)hz : 100u;
}

static void to_filetime(uint64_t v, FILETIME *ft)
{
    ft->dwLowDateTime = (DWORD)(v & 0xFFFFFFFFu);
    ft->dwHighDateTime = (DWORD)(v >> 32);
}

static uint64_t from_filetime(const FILETIME *ft)
{
    return ((uint64_t)ft->dwHighDateTime << 32) | ft->dwLowDateTime;
}

/* clock ticks as 100 ns intervals */
static uint64_t ticks_to_100ns(uint64_t ticks)
{
    uint64_t hz = clock_ticks();
    return ticks / hz * k_ticks_per_s + ticks % hz * k_ticks_per_s / hz;
}

static DWORD errno_to_error(int e)
{
    switch (e) {
    case ENOENT:
    case ESRCH:
        return ERROR_INVALID_PARAMETER; /* what Windows says for a gone pid */
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return (DWORD)e;
    }
}

extern "C" HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid)
{
    if (pid == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    kvo_proc_stat st;
    if (kvo_read_proc_stat(pid, &st) != 0) {
        SetLastError(errno_to_error(errno));
        return nullptr;
    }
    int64_t bt;
    if (kvo_boot_time(&bt) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    process_handle *p = new (std::nothrow) process_handle;
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    p->base.kind = KVO_H_PROCESS;
    p->base.destroy = destroy_process;
    p->pid = pid;
    /* Taken now, so a pid reused later does not change the answer. */
    p->creation = k_epoch_diff + (uint64_t)bt * k_ticks_per_s + ticks_to_100ns(st.starttime);
    HANDLE r = kvo_handle_publish(&p->base);
    if (!r) {
        delete p;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return r;
}

extern "C" BOOL GetProcessTimes(HANDLE process, FILETIME *creation, FILETIME *exit_time,
                                FILETIME *kernel, FILETIME *user)
{
    process_handle *p = (process_handle *)kvo_handle_lookup(process, KVO_H_PROCESS);
    if (!p)
        return FALSE;
    if (!creation || !exit_time || !kernel || !user) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    to_filetime(p->creation, creation);
    to_filetime(0, exit_time);
    kvo_proc_stat st;
    if (kvo_read_proc_stat(p->pid, &st) == 0) {
        to_filetime(ticks_to_100ns(st.stime), kernel);
        to_filetime(ticks_to_100ns(st.utime), user);
    } else {
        /* The process has ended since it was opened; its creation time is
         * still known, its exit time and run times are not. */
        to_filetime(0, kernel);
        to_filetime(0, user);
    }
    return TRUE;
}

extern "C" BOOL FileTimeToLocalFileTime(const FILETIME *utc, FILETIME *local)
{
    if (!utc || !local) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t v = from_filetime(utc);
    int64_t unix_s = (int64_t)(v / k_ticks_per_s) - (int64_t)(k_epoch_diff / k_ticks_per_s);
    int64_t off = (int64_t)kvo_tz_offset(unix_s) * (int64_t)k_ticks_per_s;
    if ((off < 0 && v < (uint64_t)(-off)) || (off > 0 && v > UINT64_MAX - (uint64_t)off)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    to_filetime((uint64_t)((int64_t)v + off), local);
    return TRUE;
}

/* ---- Process facts ------------------------------------------------------ */

extern "C" int kvo_process_exe_open(uint32_t pid, struct stat *st)
{
    if (pid == 0)
        return -ESRCH;
    char link[48];
    snprintf(link, sizeof link, "/proc/%u/exe", pid);
    /* O_NONBLOCK: even if something other than the loaded image could stand
     * behind the link, opening it must not wait (a FIFO without a writer). */
    int fd = open(link, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat local;
    struct stat *out = st ? st : &local;
    if (fstat(fd, out) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    if (!S_ISREG(out->st_mode)) {
        close(fd);
        return -EINVAL;
    }
    return fd;
}

extern "C" int kvo_process_start_ms(uint32_t pid, uint64_t *start_ms)
{
    if (pid == 0 || start_ms == nullptr)
        return -EINVAL;
    kvo_proc_stat st;
    if (kvo_read_proc_stat(pid, &st) != 0)
        return errno ? -errno : -EIO;
    uint64_t hz = clock_ticks();
    *start_ms = st.starttime / hz * 1000u + st.starttime % hz * 1000u / hz;
    return 0;
}
