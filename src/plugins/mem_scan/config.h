/* Scan settings of section "config" in "@/../config/mem_scan.ini": one
 * record, g_settings, that the scan cache, the filters, the walk and the
 * scheduler read. Plugin-wide, kept from one worker start to the next; the
 * defaults until the first load. The numbers are stored as 32-bit values and
 * range-tested as signed.
 *
 * The record is defined here (an inline variable), so every program that
 * links a reader of it, the plugin or a test of one of its parts, has it
 * without defining it. */
#ifndef KVO_MEM_SCAN_CONFIG_H
#define KVO_MEM_SCAN_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#define MS_DEFAULT_SQLITE_NUM 100000u
#define MS_DEFAULT_SCAN_MAX_TIME 30u
#define MS_DEFAULT_PROCESS_LIVE_TIME 60000u
#define MS_DEFAULT_RESCAN_MAX_TIME 1200u

/* Pids walk_pid_tree may name. */
#define WALK_PID_TREE_MAX 64
/* Text of walk_pid_tree kept for the log and the config print. */
#define WALK_PID_TREE_TEXT 512

typedef struct mem_scan_settings {
    uint32_t sqlite_num;        /* record limit of the scan cache */
    uint32_t scan_max_time;     /* seconds, budget of one scan pass */
    uint32_t process_live_time; /* seconds a process must have lived */
    uint32_t rescan_max_time;   /* seconds, budget of one rescan pass */
    /* walk_pid_tree: the walks take these processes and their descendants
     * only; none (count 0) means every process. */
    int32_t walk_pid_count;
    uint32_t walk_pids[WALK_PID_TREE_MAX];
    /* metrics_file: where the Prometheus text file goes (a file, or a
     * directory that gets kvo_mem_scan.prom); empty: under var/metrics. */
    char metrics_file[512];
} mem_scan_settings;

inline mem_scan_settings g_settings = {
    MS_DEFAULT_SQLITE_NUM, MS_DEFAULT_SCAN_MAX_TIME, MS_DEFAULT_PROCESS_LIVE_TIME,
    MS_DEFAULT_RESCAN_MAX_TIME, 0, {0}, {0},
};

void load_config(void);
void check_config(void);

/* Parses a walk_pid_tree value into settings: a comma-separated list of
 * decimal pids (1 to 2^22, the largest pid_max), blanks around each allowed.
 * An empty or blank text clears the list (every process) and gives 0; any
 * other text that is not such a list, or names more than WALK_PID_TREE_MAX
 * pids, clears it too and gives -1. */
int32_t parse_walk_pid_tree(const char *text, mem_scan_settings *settings);
/* The list as "pid,pid,..." into out; "" when every process is walked. */
void format_walk_pid_tree(const mem_scan_settings *settings, char *out, size_t size);

#endif
