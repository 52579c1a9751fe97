/* Process acquisition and the filters that decide whether a process may be
 * queued for scanning. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "config.h"
#include "mem_scan_impl.h"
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

/* A local-time count back in UTC. The local count was made with the offset in
 * force at the creation time, so the offset is looked up at (about) that
 * time, not now: a live time then does not jump by an hour when daylight
 * saving time begins or ends while the process runs. */
static int64_t local_to_utc(int64_t local_s)
{
    int64_t guess = local_s - kvo_tz_offset(local_s);
    return local_s - kvo_tz_offset(guess);
}

int32_t check_process_live_time(uint32_t pid, int32_t timeout)
{
    MS_ASSERT(timeout > 0, "timeout > 0");
    uint64_t created_local = get_process_create_time(pid);
    if (created_local == 0)
        return -1;
    /* Live time on the wall clock (UTC), in milliseconds, in 64 bits. A
     * creation time ahead of the clock (the clock was set back) is a young
     * process. */
    int64_t created_ms = local_to_utc((int64_t)created_local) * 1000;
    int64_t live_ms = kvo_wall_time_ms() - created_ms;
    if (live_ms < (int64_t)timeout)
        return -1;
    int64_t live_s = live_ms / 1000;
    OBX_LOG(OBX_LOG_DEBUG, "proc[%d] timeout,live time:%u", (int)pid,
            live_s > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)live_s);
    return 0;
}

int32_t check_exec_file(const char *file_path)
{
    MS_ASSERT(file_path != NULL, "file_path");
    /* The file's size is not limited to 32 bits here: an image of 2 GiB or
     * more must not be taken for a missing file and left unscanned. */
    struct stat st;
    if (stat(file_path, &st) != 0) {
        OBX_LOG(OBX_LOG_DEBUG, "get file[%s] lstat filed", file_path);
        return -1;
    }
    /* Only a regular file is opened: a FIFO or a device could block the
     * worker or have side effects when read. */
    if ((st.st_mode & 0xF000) != 0x8000)
        return -1;
    FILE *f = fopen(file_path, "rb");
    if (f == NULL)
        return -1;
    unsigned char head[4];
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    if (n < sizeof head)
        return -1;
    if (head[0] == 0x4D && head[1] == 0x5A)
        return 0; /* "MZ": DOS header of a PE image */
    if (head[0] == 0x7F && head[1] == 0x45 && head[2] == 0x4C && head[3] == 0x46)
        return 0; /* 0x7F "ELF" */
    return -1;
}

int32_t live_time_threshold_ms(void)
{
    /* process_live_time is at least 1 after the configuration check. Above
     * 2147483 s its product with 1000 would not fit a positive signed 32-bit
     * value; the threshold is then held at the largest one (about 24.8
     * days) rather than wrapping to a negative or small number. */
    int64_t ms = (int64_t)(int32_t)process_live_time * 1000;
    if (ms <= 0)
        ms = 60000ll * 1000; /* not loaded yet: the configured default */
    if (ms > INT32_MAX)
        ms = INT32_MAX;
    return (int32_t)ms;
}

/* A process whose executable was deleted, or never had a file (a memfd,
 * as fileless loaders use), shows a path ending in " (deleted)" that names
 * nothing on disk. Its image is still reachable through /proc/PID/exe, and
 * these are exactly the processes a memory scanner must not skip. */
static int32_t check_running_image(const process_info *proc_info)
{
    static const char k_deleted[] = " (deleted)";
    size_t len = strnlen(proc_info->path, sizeof proc_info->path);
    size_t tail = sizeof k_deleted - 1;
    if (len < tail || memcmp(proc_info->path + len - tail, k_deleted, tail) != 0)
        return -1;
    char exe[64];
    snprintf(exe, sizeof exe, "/proc/%u/exe", (unsigned)proc_info->pid);
    return check_exec_file(exe);
}

int32_t filter_process(const process_info *proc_info)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    if (proc_info->cmd_line[0] == '\0') {
        OBX_LOG(OBX_LOG_DEBUG, "proc:%s cmdline is null", proc_info->path);
        return -1;
    }
    if (match_white_list(&g_white_list, proc_info) > 0) {
        OBX_LOG(OBX_LOG_DEBUG, "proc:%s is in white list", proc_info->path);
        return -1;
    }
    if (check_process_live_time((uint32_t)proc_info->pid, live_time_threshold_ms()) != 0) {
        OBX_LOG(OBX_LOG_DEBUG, "proc:%s lives less than %d.", proc_info->path,
                (int32_t)process_live_time);
        return -1;
    }
    if (check_exec_file(proc_info->path) != 0 && check_running_image(proc_info) != 0) {
        OBX_LOG(OBX_LOG_DEBUG, "proc:%s is not a ELF/PE file", proc_info->path);
        return -1;
    }
    return 0;
}
