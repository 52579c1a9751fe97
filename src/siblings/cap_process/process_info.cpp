/* _get_process_info: one process's record from /proc.
 *
 * Everything is read relative to one open /proc/PID directory. That
 * directory stays bound to the process it was opened for: if the process
 * exits and its pid is reused meanwhile, reads through it fail instead of
 * describing the newcomer, so one record never mixes two processes. */
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include "cap_process.h"
#include "host/obxbase.h"

namespace {

pthread_once_t g_boot_once = PTHREAD_ONCE_INIT;
char g_boot_id[64];

void load_boot_id()
{
    /* The boot id tells apart two boots whose processes have the same pid
     * and start time. Without it, the boot time in seconds does the same. */
    char buf[128];
    size_t len = 0;
    if (kvo_read_file_at(AT_FDCWD, "/proc/sys/kernel/random/boot_id", buf, sizeof(buf), &len) == 0 && len > 0) {
        while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' '))
            buf[--len] = '\0';
        cap_copy_text(g_boot_id, sizeof(g_boot_id), buf, len);
        return;
    }
    int64_t btime = 0;
    if (kvo_boot_time(&btime) == 0) {
        snprintf(g_boot_id, sizeof(g_boot_id), "btime-%lld", (long long)btime);
        return;
    }
    snprintf(g_boot_id, sizeof(g_boot_id), "unknown");
}

/* Maps a failed read of /proc/PID/... to a result. */
int32_t map_errno(int neg_errno)
{
    switch (-neg_errno) {
    case ENOENT:
    case ESRCH:
        return CAP_PROC_E_EXITED;
    case EACCES:
    case EPERM:
        return CAP_PROC_E_ACCESS;
    default:
        return CAP_PROC_E_READ;
    }
}

/* A failed read of /proc/PID/stat or status (-1 with errno) as a result.
 * A text that does not parse is a read failure, not an exited process. */
int32_t map_parse_failure(void)
{
    return errno == EINVAL ? CAP_PROC_E_READ : map_errno(-errno);
}

int32_t read_stat(int dirfd, kvo_proc_stat *st)
{
    return kvo_read_proc_stat_at(dirfd, st) == 0 ? CAP_PROC_OK : map_parse_failure();
}

/* Thread group id and real uid from /proc/PID/status. */
int32_t read_status(int dirfd, kvo_proc_status *ps)
{
    return kvo_read_proc_status_at(dirfd, ps) == 0 ? CAP_PROC_OK : map_parse_failure();
}

void fill_user_name(uint32_t uid, char *dst, size_t cap)
{
    struct passwd pw;
    struct passwd *found = nullptr;
    char buf[4096];
    if (getpwuid_r((uid_t)uid, &pw, buf, sizeof(buf), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        cap_copy_text(dst, cap, found->pw_name, strlen(found->pw_name));
        return;
    }
    snprintf(dst, cap, "%u", uid);
}

uint32_t read_session_id(int dirfd)
{
    char buf[32];
    size_t len = 0;
    if (kvo_read_file_at(dirfd, "sessionid", buf, sizeof(buf), &len) != 0 || len == 0)
        return 0xFFFFFFFFu;
    char *end = nullptr;
    unsigned long v = strtoul(buf, &end, 10);
    return end == buf ? 0xFFFFFFFFu : (uint32_t)v;
}

/* Windows logon types, the nearest Linux meaning. */
enum { LOGON_INTERACTIVE = 2, LOGON_BATCH = 4, LOGON_SERVICE = 5 };

uint32_t logon_type_of(const kvo_proc_stat &st, uint32_t session_id)
{
    if (st.tty_nr != 0)
        return LOGON_INTERACTIVE;
    if (session_id != 0xFFFFFFFFu)
        return LOGON_BATCH;
    return LOGON_SERVICE;
}

void fill_app_type(int dirfd, char *dst, size_t cap)
{
    char buf[4096];
    size_t len = 0;
    if (kvo_read_file_at(dirfd, "cgroup", buf, sizeof(buf), &len) != 0)
        buf[0] = '\0';
    cap_app_type_from_cgroup(buf, dst, cap);
}

void fill_md5(int dirfd, char out[33])
{
    out[0] = '\0';
    /* Through the link, not the path: the path may name a replaced file or
     * none at all, the link is the file the process runs. */
    int fd = openat(dirfd, "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    cap_exe_md5(fd, out);
    close(fd);
}

int32_t fill_record(int dirfd, uint32_t pid, process_info *info, uint64_t *start)
{
    kvo_proc_stat st;
    int32_t rc = read_stat(dirfd, &st);
    if (rc != CAP_PROC_OK)
        return rc;
    if (st.state == 'Z' || st.state == 'X' || st.state == 'x')
        return CAP_PROC_E_EXITED;
    if (st.flags & KVO_PF_KTHREAD)
        return CAP_PROC_E_KTHREAD;

    kvo_proc_status ps;
    rc = read_status(dirfd, &ps);
    if (rc != CAP_PROC_OK)
        return rc;
    /* /proc also answers for thread ids; a thread is not a process. */
    if (ps.tgid != pid)
        return CAP_PROC_E_EXITED;

    int lrc = cap_read_link_at(dirfd, "exe", info->path, sizeof(info->path));
    if (lrc != 0) {
        if (lrc == -ENOENT) {
            /* No executable: gone meanwhile, or a process without one. */
            kvo_proc_stat again;
            if (read_stat(dirfd, &again) != CAP_PROC_OK || again.state == 'Z')
                return CAP_PROC_E_EXITED;
            return CAP_PROC_E_KTHREAD;
        }
        return map_errno(lrc);
    }
    cap_read_link_at(dirfd, "cwd", info->cur_path, sizeof(info->cur_path));

    char raw[PROCESS_CMD_LINE_SIZE + 8];
    size_t len = 0;
    if (kvo_read_file_at(dirfd, "cmdline", raw, sizeof(raw), &len) == 0)
        cap_join_cmdline(info->cmd_line, sizeof(info->cmd_line), raw, len);

    fill_user_name(ps.ruid, info->user_name, sizeof(info->user_name));
    fill_md5(dirfd, info->md5);
    fill_app_type(dirfd, info->papp_type, sizeof(info->papp_type));
    info->logon_id = read_session_id(dirfd);
    info->logon_type = logon_type_of(st, info->logon_id);

    /* Still the same living process? Otherwise the texts may be empty for
     * a process that was ending while we read it. */
    kvo_proc_stat after;
    rc = read_stat(dirfd, &after);
    if (rc != CAP_PROC_OK)
        return rc;
    if (after.starttime != st.starttime)
        return CAP_PROC_E_EXITED;

    info->pid = (int32_t)pid;
    info->ppid = st.ppid;
    info->ppid_flag = 0;
    info->guid = cap_guid_of(&st);
    info->update_time = (uint64_t)time(nullptr);
    *start = st.starttime;
    return CAP_PROC_OK;
}

} // namespace

const char *cap_boot_id(void)
{
    pthread_once(&g_boot_once, load_boot_id);
    return g_boot_id;
}

uint64_t cap_guid_of(const kvo_proc_stat *st)
{
    return cap_make_guid(cap_boot_id(), st->pid, st->starttime);
}

int32_t _get_process_info(uint32_t pid, process_info *info)
{
    uint64_t start = 0;
    return cap_fill_process_info(pid, info, &start);
}

int32_t cap_fill_process_info(uint32_t pid, process_info *info, uint64_t *start)
{
    if (info == nullptr || pid == 0 || pid > 0x7FFFFFFFu)
        return CAP_PROC_E_ARG;
    /* The caller hands a zero-filled record; clear it anyway so a failure
     * never leaves half a record. */
    memset(info, 0, sizeof(*info));
    char dir[32];
    snprintf(dir, sizeof(dir), "/proc/%u", pid);
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return map_errno(-errno);
    int32_t rc = fill_record(dirfd, pid, info, start);
    close(dirfd);
    if (rc != CAP_PROC_OK)
        memset(info, 0, sizeof(*info));
    return rc;
}
