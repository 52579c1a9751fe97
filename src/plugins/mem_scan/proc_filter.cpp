/* Process acquisition and the filters that decide whether a process may be
 * queued for scanning. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "mem_scan_impl.h"
#include "platform/proc_facts.h"
#include "proc_exec.h"
#include "scan_stats.h"
#include "white_list_rule.h"

#define CAP_PROCESS_MODULE "kvo_cap_process.4.dll"

/* 100 ns intervals from 1601-01-01 to 1970-01-01. */
#define FILETIME_UNIX_EPOCH 116444736000000000ull
#define FILETIME_PER_SECOND 10000000ull

/* Binding to the capture plugin: filled on first success, kept for the life
 * of the process; a failed binding leaves both empty so the next call tries
 * again. */
static void *s_cap_module;
static cap_get_process_info_fn s_get_process_info;

int32_t get_process_info(uint32_t pid, process_info *info)
{
    MS_ASSERT(info != NULL, "process_info");
    if (s_get_process_info == NULL) {
        if (s_cap_module == NULL) {
            s_cap_module = dll_open(CAP_PROCESS_MODULE);
            if (s_cap_module == NULL) {
                OBX_LOG(OBX_LOG_ERROR, "load cap process module failed, errno: %d\n",
                        (int)GetLastError());
                return -100;
            }
        }
        s_get_process_info =
            (cap_get_process_info_fn)dll_get_addr(s_cap_module, "_get_process_info");
        if (s_get_process_info == NULL) {
            OBX_LOG(OBX_LOG_ERROR,
                    "load cap process symbol: _get_process_info failed, errno: %d\n",
                    (int)GetLastError());
            dll_close(s_cap_module);
            s_cap_module = NULL;
            return -100;
        }
    }
    /* The capture plugin expects a zero-filled record; clearing it here also
     * keeps a field it leaves alone from carrying over from another process. */
    memset(info, 0, sizeof *info);
    return s_get_process_info(pid, info);
}

uint64_t get_process_create_time(uint32_t pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (process == NULL) {
        OBX_LOG(OBX_LOG_WARN, "open process[%d] failed.\n", (int)pid);
        return 0;
    }
    FILETIME creation, exit_time, kernel, user;
    if (!GetProcessTimes(process, &creation, &exit_time, &kernel, &user)) {
        OBX_LOG(OBX_LOG_WARN, "process[%d] GetProcessTimes failed.\n", (int)pid);
        CloseHandle(process);
        return 0;
    }
    FILETIME local;
    if (!FileTimeToLocalFileTime(&creation, &local)) {
        OBX_LOG(OBX_LOG_WARN, "process[%d] FileTimeToLocalFileTime failed.\n", (int)pid);
        CloseHandle(process);
        return 0;
    }
    CloseHandle(process);
    uint64_t ticks = ((uint64_t)local.dwHighDateTime << 32) | local.dwLowDateTime;
    if (ticks < FILETIME_UNIX_EPOCH)
        return 0; /* before 1970: not a time this plugin can store */
    uint64_t seconds = (ticks - FILETIME_UNIX_EPOCH) / FILETIME_PER_SECOND;
    OBX_LOG(OBX_LOG_DEBUG, "==process[%d] create time:%u", (int)pid, (uint32_t)seconds);
    return seconds;
}

int32_t check_process_live_time(uint32_t pid, int32_t timeout)
{
    MS_ASSERT(timeout > 0, "timeout > 0");
    uint64_t created_local = get_process_create_time(pid);
    if (created_local == 0)
        return -1;
    /* The age is measured on the boot clock: the seam's uptime against the
     * start time in /proc/PID/stat, both counted since boot. The creation
     * time above is a wall-clock figure (boot time plus start), so a clock
     * stepped after boot (NTP's first sync, an operator) would make every
     * process young or old by the step. A start after now (cannot happen on
     * the real clock) is a young process. */
    uint64_t start_ms = 0;
    if (kvo_process_start_ms(pid, &start_ms) != 0)
        return -1;
    int64_t live_ms = (int64_t)get_uptime_msec() - (int64_t)start_ms;
    if (live_ms < (int64_t)timeout) {
        /* Named by pid, so that whoever waits for the process to be scanned
         * sees that this walk passed it over for its age. */
        OBX_LOG(OBX_LOG_DEBUG, "proc[%d] younger than process_live_time, live time:%u ms",
                (int)pid, live_ms < 0 ? 0u : (uint32_t)live_ms);
        return -1;
    }
    int64_t live_s = live_ms / 1000;
    OBX_LOG(OBX_LOG_DEBUG, "proc[%d] timeout,live time:%u", (int)pid,
            live_s > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)live_s);
    return 0;
}

/* The first four bytes of the regular file open on fd: 0 for "MZ" (the DOS
 * header that opens every PE image; bytes three and four are not looked
 * at, but must exist) or 0x7F "ELF", else -1. */
static int32_t check_exec_header(int fd)
{
    unsigned char head[4];
    size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = pread(fd, head + got, sizeof head - got, (off_t)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    if (got < sizeof head)
        return -1;
    if (head[0] == 0x4D && head[1] == 0x5A)
        return 0;
    if (head[0] == 0x7F && head[1] == 0x45 && head[2] == 0x4C && head[3] == 0x46)
        return 0;
    return -1;
}

#ifdef _WIN32
int32_t check_exec_file(const char *file_path)
{
    MS_ASSERT(file_path != NULL, "file_path");
    /* Opened once, a reparse point refused; the handle's own status
     * decides, and the bytes are read through it. A device or pipe name
     * opens as no disk file and is refused by the status. */
    int fd = open(file_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        OBX_LOG(OBX_LOG_DEBUG, "get file[%s] lstat filed", file_path);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int32_t rc = S_ISREG(st.st_mode) ? check_exec_header(fd) : -1;
    close(fd);
    return rc;
}
#else
int32_t check_exec_file(const char *file_path)
{
    MS_ASSERT(file_path != NULL, "file_path");
    /* The name is resolved once, into an O_PATH descriptor, which opens
     * nothing (a device's open has effects of its own, a FIFO's blocks).
     * Its status decides; only a regular file is then opened for reading,
     * through the descriptor itself, so a file swapped in at the path
     * meanwhile is never the one read. */
    int path_fd = open(file_path, O_PATH | O_CLOEXEC);
    struct stat st;
    if (path_fd < 0 || fstat(path_fd, &st) != 0) {
        OBX_LOG(OBX_LOG_DEBUG, "get file[%s] lstat filed", file_path);
        if (path_fd >= 0)
            close(path_fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(path_fd);
        return -1;
    }
    char self[48];
    snprintf(self, sizeof self, "/proc/self/fd/%d", path_fd);
    int fd = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    close(path_fd);
    if (fd < 0)
        return -1;
    int32_t rc = check_exec_header(fd);
    close(fd);
    return rc;
}
#endif

int32_t get_process_exec_status(uint32_t pid, struct stat *st)
{
    int fd = kvo_process_exe_open(pid, st);
    if (fd < 0)
        return fd;
    close(fd);
    return 0;
}

int32_t check_process_exec(uint32_t pid, const char *path)
{
    MS_ASSERT(path != NULL, "file_path");
    /* A process that has ended, or whose image this agent may not open (it
     * could not read the process's memory either), is not a candidate. */
    int fd = kvo_process_exe_open(pid, NULL);
    if (fd == -EINVAL)
        return -1; /* not a regular file: refused without a line */
    if (fd < 0) {
        OBX_LOG(OBX_LOG_DEBUG, "get file[%s] lstat filed", path);
        return -1;
    }
    int32_t rc = check_exec_header(fd);
    close(fd);
    return rc;
}

int32_t live_time_threshold_ms(void)
{
    /* process_live_time is at least 1 after the configuration check. Above
     * 2147483 s its product with 1000 would not fit a positive signed 32-bit
     * value; the threshold is then held at the largest one (about 24.8
     * days) rather than wrapping to a negative or small number. */
    int64_t ms = (int64_t)(int32_t)g_settings.process_live_time * 1000;
    if (ms <= 0)
        ms = 60000ll * 1000; /* not loaded yet: the configured default */
    if (ms > INT32_MAX)
        ms = INT32_MAX;
    return (int32_t)ms;
}

int32_t filter_process_why(const process_info *proc_info)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    if (proc_info->cmd_line[0] == '\0') {
        OBX_LOG(OBX_LOG_DEBUG, "proc:%s cmdline is null", proc_info->path);
        return SKIP_NO_CMDLINE;
    }
    if (match_white_list(&g_white_list, proc_info) > 0) {
        OBX_LOG(OBX_LOG_DEBUG, "proc:%s is in white list", proc_info->path);
        return SKIP_WHITE_LIST;
    }
    if (check_process_live_time((uint32_t)proc_info->pid, live_time_threshold_ms()) != 0) {
        OBX_LOG(OBX_LOG_DEBUG, "proc:%s lives less than %d.", proc_info->path,
                (int32_t)g_settings.process_live_time);
        return SKIP_TOO_YOUNG;
    }
    /* The image the process runs, not the file its path names now. */
    if (check_process_exec((uint32_t)proc_info->pid, proc_info->path) != 0) {
        OBX_LOG(OBX_LOG_DEBUG, "proc:%s is not a ELF/PE file", proc_info->path);
        return SKIP_NOT_EXEC;
    }
    return -1;
}

int32_t filter_process(const process_info *proc_info)
{
    return filter_process_why(proc_info) >= 0 ? -1 : 0;
}
