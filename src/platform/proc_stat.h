/* Internal: reading /proc/PID/stat safely. */
#ifndef KVO_PLATFORM_PROC_STAT_H
#define KVO_PLATFORM_PROC_STAT_H

#include <stdint.h>

struct kvo_proc_stat {
    char comm[64];        /* the name between the parentheses, cut to fit */
    uint32_t ppid;        /* field 4 */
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

/* Parses the text of a stat file. The name (field 2) may hold spaces and
 * ')', so the fields after it are found from the last ')'. 0 or -1. */
int kvo_parse_proc_stat(const char *text, kvo_proc_stat *out);
/* Reads and parses /proc/<pid>/stat; 0, or -1 with errno set. */
int kvo_read_proc_stat(uint32_t pid, kvo_proc_stat *out);

#endif
