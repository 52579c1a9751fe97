/* What the scanner has done, for the operator: the walks (each one's time,
 * length and counts), counters over the life of the agent's process (kept
 * when scanning is switched off and on again, unlike the scan-API entries'
 * counters, which count one start of the worker), the rules in force and the
 * last detection.
 *
 * The figures are given three ways, all built from the one record
 * g_scan_stats: the status query's "mem_scan_state:" block (one JSON line),
 * the state file var/data/mem_scan_state.json (the same JSON, rewritten at
 * every start, walk, detection and stop, so kvo-ctl can show the last figures
 * while the worker is stopped), and a Prometheus text file for the node
 * exporter's textfile collector (metrics_file in mem_scan.ini).
 *
 * Everything runs on the worker thread, like the rest of the plugin; the
 * record itself outlives the worker (module-level, the plugin stays loaded). */
#ifndef KVO_MEM_SCAN_STATS_H
#define KVO_MEM_SCAN_STATS_H

#include <stddef.h>
#include <stdint.h>

#include "plugins/cap_process_utils.h"

/* Why a walk passed over a process, in the order the walk tests. */
enum walk_skip_reason {
    SKIP_NO_RECORD = 0, /* no record from the capture plugin: ended, or not readable */
    SKIP_NO_CMDLINE,    /* empty command line (kernel threads among them) */
    SKIP_WHITE_LIST,
    SKIP_TOO_YOUNG,     /* has lived less than process_live_time */
    SKIP_NOT_EXEC,      /* its image is not an ELF or PE file, or cannot be opened */
    SKIP_SCAN_CACHE,    /* scanned before, unchanged (the scan cache holds it) */
    SKIP_REASONS
};
/* Names of the reasons as the status and the metrics give them. */
extern const char *const k_skip_reason_names[SKIP_REASONS];

typedef struct scan_counts {
    uint64_t listed;                 /* processes of the snapshot the walk took */
    uint64_t skipped[SKIP_REASONS];
    uint64_t queued;                 /* accepted by the filters */
    uint64_t scanned;                /* engine scans made */
    uint64_t failed;                 /* scans that failed or were cut short */
    uint64_t detected;               /* scans whose detection was reported */
    uint64_t suppressed;             /* matched, not reported again (filter_interval_time) */
    uint64_t report_failed;          /* detections the upload plugin did not take */
    uint64_t windows;                /* windows of memory the engine read */
    uint64_t windows_libyara;        /* of those, matched by libyara (the rest the prefilter
                                        or the engine's window table settled) */
    uint64_t windows_ungated;        /* of those, matched with only the rules no literal gates */
} scan_counts;

typedef struct walk_figures {
    int64_t start_wall;   /* s since 1970 */
    int64_t end_wall;
    uint64_t start_ms;    /* uptime clock */
    uint64_t duration_ms;
    int32_t finished;     /* 1 walked to its end; 0 cut short by a stop */
    scan_counts counts;
} walk_figures;

#define STATS_PATH_LEN 512
#define STATS_RULES_LEN 256

typedef struct detection_note {
    int64_t wall;
    int32_t pid;
    int32_t reported;              /* 0: suppressed, or the report was not taken */
    char path[PROCESS_PATH_SIZE];
    char rules[STATS_RULES_LEN];   /* "ID:SCORE,ID:SCORE" */
} detection_note;

typedef struct rules_facts {
    int32_t loaded;              /* 1 after a load that succeeded */
    int32_t load_rc;             /* the engine's result of the last load */
    int32_t count;               /* rules (and the engine's own decisions) in force */
    int64_t load_wall;
    char md5[33];                /* MD5 of the rule file's bytes at the load */
    char source[STATS_PATH_LEN]; /* the rule file the engine was given */
} rules_facts;

typedef struct scan_stats {
    uint32_t starts;           /* worker starts in this process */
    int32_t running;           /* 1 from a start until its stop */
    int32_t start_failed;      /* 1 when the last start did not reach the main loop */
    int64_t started_wall;      /* the last start */
    int64_t stopped_wall;      /* the last stop, 0 while running */
    int64_t next_walk_wall;    /* when the snapshot timer fires next; 0 unknown */
    uint64_t walks;            /* walks ended, over the life of the process */
    scan_counts life;          /* over the life of the process */
    int32_t walk_open;         /* 1 while a walk is under way */
    int32_t walk_scanning;     /* 1 while a walk's queued process is scanned */
    walk_figures current;
    int32_t has_last;
    walk_figures last;         /* the last walk that ended */
    int32_t has_detection;
    detection_note detection;  /* the last detection */
    rules_facts rules;
    char metrics_error[256];   /* why the metrics file was not written, or "" */
} scan_stats;

extern scan_stats g_scan_stats;

/* ---- Recording (the worker calls these) ---------------------------------- */
void stats_worker_started(int32_t ok);
void stats_worker_stopped(void);
/* The snapshot timer fired; the next walk is due period_ms later. */
void stats_snapshot_timer(uint32_t period_ms);
void stats_walk_begin(void);
void stats_walk_listed(void);
void stats_walk_skipped(int reason);
void stats_walk_queued(void);
/* Ends the walk under way, if any, once its snapshot is released and its
 * queue is empty (finished) or at a stop (cut short): the summary line, the
 * state file and the metrics file. */
void stats_walk_check_end(int snapshot_held, uint32_t queued);
/* One engine scan of proc: value is the scan API's result (1 a detection to
 * report, -1 failed, else nothing to report), report_rc the report's result
 * when there was one. Counts it, and names a detection (pid, path, rules)
 * on the agent's stderr and in the log. */
void stats_scan_done(const process_info *proc, int32_t value, int32_t report_rc);
/* The rules load of the engine: its result, the rule file, and the number
 * of rules the engine holds after it. */
void stats_rules_loaded(int32_t rc, const char *rules_path, int32_t count);
/* The rules of the summary that match, as "ID:SCORE,ID:SCORE" into out
 * (cut to size); their number. */
int32_t stats_matched_rules(char *out, size_t size);

/* ---- Output -------------------------------------------------------------- */
/* The state as one line of JSON (cJSON print, free with free); null when out
 * of memory. now is the wall clock. */
char *stats_state_json(const scan_stats *st, int64_t now);
/* The metrics in the textfile collector's format into out (the text
 * replaces what out held); the length, or -1 when it did not fit. */
int stats_metrics_text(const scan_stats *st, char *out, size_t size);
/* The metrics file's path from a metrics_file value: a directory gets
 * "kvo_mem_scan.prom" inside it; empty gives the default under var/. */
void stats_metrics_path(const char *setting, char *out, size_t size);
/* Writes the state file and the metrics file (see above). */
void stats_write_files(void);

#endif
