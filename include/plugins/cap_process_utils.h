/* The process record filled by the capture plugin kvo_cap_process.4.so, and
 * the shapes of the plugin's five entry points.
 *
 * process_info crosses the boundary between two plugins, so its layout is
 * fixed byte for byte (3304 bytes, no pointers, no gaps between the texts).
 * All texts are NUL-terminated in the locale's charset (UTF-8 on a normal
 * host); a text that does not fit is cut at a character boundary.
 *
 * What the Linux capture plugin puts into each field:
 *   guid         64-bit identity of one process: a digest of the boot id, the
 *                pid and the start time (field 22 of /proc/PID/stat), so it
 *                stays the same for the life of the process and across agent
 *                restarts, and changes for a new process that reuses the pid
 *                or after a reboot. Never 0, top bit always clear.
 *   update_time  wall-clock time the record was filled, seconds since 1970 UTC.
 *   pid, ppid    process id and parent process id (field 4 of stat).
 *   ppid_flag    0: guid is the process's own identity (the plugin always
 *                writes 0; 1 would mark a guid derived for a record built
 *                without the process itself).
 *   cur_path     current directory (readlink /proc/PID/cwd); empty when the
 *                link cannot be read.
 *   path         executable (readlink /proc/PID/exe) exactly as the kernel
 *                shows it, including a trailing " (deleted)" when the file
 *                was unlinked or replaced after the process started.
 *   md5          MD5 of the running executable (read through /proc/PID/exe,
 *                so a deleted or replaced file is hashed as it runs), 32
 *                lowercase hex digits; empty when the file cannot be read.
 *   cmd_line     /proc/PID/cmdline, arguments joined by single spaces.
 *   user_name    name of the real uid; the uid in decimal without a name.
 *   papp_type    "<kind>:<cgroup>", kind one of service, user, container,
 *                system, other, from the process's cgroup path, e.g.
 *                "service:/system.slice/ssh.service".
 *   logon_id     audit session id (/proc/PID/sessionid); 4294967295 when the
 *                process belongs to no login session.
 *   logon_type   2 interactive (has a controlling terminal), 4 batch (login
 *                session without a terminal: cron jobs, remote commands),
 *                5 service (no login session).
 */
#ifndef KVO_PLUGINS_CAP_PROCESS_UTILS_H
#define KVO_PLUGINS_CAP_PROCESS_UTILS_H

#include <stddef.h>
#include <stdint.h>

#define PROCESS_PATH_SIZE 1025
#define PROCESS_MD5_SIZE 33
#define PROCESS_CMD_LINE_SIZE 1025
#define PROCESS_USER_NAME_SIZE 33
#define PROCESS_APP_TYPE_SIZE 130

typedef struct process_info {
    uint64_t guid;                         /*    0 */
    uint64_t update_time;                  /*    8 */
    int32_t pid;                           /*   16 */
    int32_t ppid;                          /*   20 */
    signed char ppid_flag;                 /*   24 */
    char cur_path[PROCESS_PATH_SIZE];      /*   25 */
    char path[PROCESS_PATH_SIZE];          /* 1050 */
    char md5[PROCESS_MD5_SIZE];            /* 2075 */
    char cmd_line[PROCESS_CMD_LINE_SIZE];  /* 2108 */
    char user_name[PROCESS_USER_NAME_SIZE];/* 3133 */
    char papp_type[PROCESS_APP_TYPE_SIZE]; /* 3166 */
    uint32_t logon_id;                     /* 3296 */
    uint32_t logon_type;                   /* 3300 */
} process_info;

#ifdef __cplusplus
static_assert(offsetof(process_info, guid) == 0, "guid at 0");
static_assert(offsetof(process_info, update_time) == 8, "update_time at 8");
static_assert(offsetof(process_info, pid) == 16, "pid at 16");
static_assert(offsetof(process_info, ppid) == 20, "ppid at 20");
static_assert(offsetof(process_info, ppid_flag) == 24, "ppid_flag at 24");
static_assert(offsetof(process_info, cur_path) == 25, "cur_path at 25");
static_assert(offsetof(process_info, path) == 1050, "path at 1050");
static_assert(offsetof(process_info, md5) == 2075, "md5 at 2075");
static_assert(offsetof(process_info, cmd_line) == 2108, "cmd_line at 2108");
static_assert(offsetof(process_info, user_name) == 3133, "user_name at 3133");
static_assert(offsetof(process_info, papp_type) == 3166, "papp_type at 3166");
static_assert(offsetof(process_info, logon_id) == 3296, "logon_id at 3296");
static_assert(offsetof(process_info, logon_type) == 3300, "logon_type at 3300");
static_assert(sizeof(process_info) == 3304, "process_info is 3304 bytes");
#else
_Static_assert(sizeof(process_info) == 3304, "process_info is 3304 bytes");
#endif

/* Results of the capture plugin. 0 is success; the others are failures and
 * leave the record unusable (the caller uses no field of it). */
#define CAP_PROC_OK 0
#define CAP_PROC_E_ARG (-1)        /* null record, pid 0 or above INT32_MAX, bad flags */
#define CAP_PROC_E_EXITED (-2)     /* no such process: exited, zombie, or a thread id */
#define CAP_PROC_E_KTHREAD (-3)    /* kernel thread or other process without an executable */
#define CAP_PROC_E_ACCESS (-4)     /* /proc/PID cannot be read: permission denied */
#define CAP_PROC_E_READ (-5)       /* /proc/PID read failed otherwise, or malformed */
#define CAP_PROC_E_NOMEM (-6)      /* the process-tree storage cannot be allocated */

/* Entry points, looked up by name in "kvo_cap_process.4.dll" (.so):
 *
 * "_get_process_info": fills the caller's zero-filled record for pid.
 * "_init_process_info": sets up the process-tree storage for chains showing
 *     up to n ancestors beyond the process and its parent (the chain holds at
 *     most n + 2 records); 0, or a failure code. Calling it again resizes.
 * "_query_process_info": collects the chain of pid: the process itself, its
 *     parent, the grandparent, ... up to pid 1 or the depth limit, stopping
 *     early at an ancestor that cannot be read (kernel threads). flags must
 *     be 0. Returns the number of records (at least 1) or a failure code;
 *     records of an earlier chain that were not popped are dropped.
 * "_pop_process_info": the next record of the chain, nearest first; the
 *     record is owned by the plugin and stays valid until the next query or
 *     free. Null when the chain is exhausted.
 * "_free_process_info": releases the tree storage. A later query sets it up
 *     again with the last size, so a caller that initialised once keeps
 *     working after a release. */
typedef int32_t (*cap_get_process_info_fn)(uint32_t pid, process_info *info);
typedef int (*cap_init_process_info_fn)(int n);
typedef int (*cap_query_process_info_fn)(uint32_t pid, int flags);
typedef process_info *(*cap_pop_process_info_fn)(void);
typedef void (*cap_free_process_info_fn)(void);

#endif
