/* Reading /proc: bounded reads of its files, the fields of /proc/PID/stat
 * and /proc/PID/status, and the boot time. Part of libkvo_platform.so; the snapshot, the capture
 * plugin and the engine all read these through here, so a process is seen
 * the same way by each of them. */
#ifndef KVO_PLATFORM_PROC_READ_H
#define KVO_PLATFORM_PROC_READ_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* ---- Files ---------------------------------------------------------------- */

/* Reads from fd at offset off until cap bytes are in or the file ends
 * (EINTR retried; the descriptor's own offset is not moved). The number of
 * bytes read, or -errno. */
ssize_t kvo_pread_full(int fd, void *buf, size_t cap, off_t off);

/* Reads at most cap - 1 bytes of name under dirfd (an open directory, or
 * AT_FDCWD for a path) into buf and terminates them. Relative to an open
 * /proc/PID directory the read stays bound to that process: once it has
 * ended, the read fails even if its pid was given to another one.
 * 0 with *len set, or -errno. */
int kvo_read_file_at(int dirfd, const char *name, char *buf, size_t cap, size_t *len);

/* ---- /proc/PID/stat --------------------------------------------------------- */

struct kvo_proc_stat {
    uint32_t pid;         /* field 1 */
    char comm[64];        /* field 2: the name between the parentheses, cut to fit */
    char state;           /* field 3: R, S, D, Z, X, ... */
    uint32_t ppid;        /* field 4 */
    int32_t tty_nr;       /* field 7: 0 without a controlling terminal */
    uint32_t flags;       /* field 9: PF_* flags of the task */
    uint64_t utime;       /* field 14, clock ticks */
    uint64_t stime;       /* field 15, clock ticks */
    uint32_t threads;     /* field 20 */
    uint64_t starttime;   /* field 22, clock ticks after boot */
};

/* The task is a kernel thread (PF_KTHREAD in field 9). */
#define KVO_PF_KTHREAD 0x00200000u
/* kthreadd, the parent of every kernel thread, on a host's own pid space. */
#define KVO_KTHREADD_PID 2u

/* Parses the text of a stat file, fields 1 to 22 (what follows is not
 * read). The name may hold spaces, parentheses and newlines, so the fields
 * after it start at the last ')'. Every field up to 22 must be there and
 * parse: one state character, then integers separated by single spaces
 * that fit the record. 0, or -1 with errno EINVAL; never a field guessed
 * as 0. */
int kvo_parse_proc_stat(const char *text, struct kvo_proc_stat *out);
/* Reads and parses /proc/<pid>/stat; 0, or -1 with errno set (ENOENT or
 * ESRCH: the process has ended; EINVAL: the text did not parse). */
int kvo_read_proc_stat(uint32_t pid, struct kvo_proc_stat *out);
/* The same for the stat file of an open /proc/PID directory. */
int kvo_read_proc_stat_at(int proc_pid_dirfd, struct kvo_proc_stat *out);

/* ---- /proc/PID/status ------------------------------------------------------ */

struct kvo_proc_status {
    uint32_t tgid;        /* "Tgid:": the process a task id belongs to */
    uint32_t ruid;        /* "Uid:", first value: the real uid */
};

/* Parses the Tgid and Uid lines of a status text. Each must be there and
 * hold a number that fits. 0, or -1 with errno EINVAL. */
int kvo_parse_proc_status(const char *text, struct kvo_proc_status *out);
/* Reads and parses /proc/<pid>/status; 0, or -1 with errno set. */
int kvo_read_proc_status(uint32_t pid, struct kvo_proc_status *out);
/* The same for the status file of an open /proc/PID directory. */
int kvo_read_proc_status_at(int proc_pid_dirfd, struct kvo_proc_status *out);

/* ---- Boot time ---------------------------------------------------------------- */

/* The "btime" line of the text of /proc/stat: seconds since 1970 at boot.
 * 0, or -1 with errno EINVAL (a btime line that does not parse) or ENOENT
 * (no btime line). */
int kvo_parse_boot_time(const char *proc_stat_text, int64_t *btime_s);
/* The boot time of this host, read from /proc/stat once; later calls give
 * the first answer, failure included. 0, or -1 with errno set. */
int kvo_boot_time(int64_t *btime_s);

#ifdef __cplusplus
}

/* The whole of name under dirfd, however long (a mappings list), into out.
 * 0, or -errno (-ENOMEM when it does not fit in memory). */
int kvo_read_whole_at(int dirfd, const char *name, std::string *out);
#endif

#endif
