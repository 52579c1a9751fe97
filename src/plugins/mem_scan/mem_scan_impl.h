/* The process scan pipeline of the memory-scan plugin: the scan-API table and
 * the global set, process acquisition and filters, the candidate queues and
 * the snapshot walk, the scan scheduler and deduplication against the scan
 * cache.
 *
 * Everything here runs on the plugin's worker thread (timer callbacks and IPC
 * handlers are dispatched by the worker's own pump), so nothing takes a lock. */
#ifndef KVO_MEM_SCAN_IMPL_H
#define KVO_MEM_SCAN_IMPL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "host/obxbase.h"
#include "platform/win32.h"
#include "plugins/cap_process_utils.h"

/* A missing required pointer is a programming error. The check stays in
 * release builds: a null record handed on would crash later and further from
 * its cause. */
#define MS_ASSERT(cond, what)                                                  \
    do {                                                                       \
        if (!(cond)) {                                                         \
            OBX_LOG(OBX_LOG_ERROR, "assertion failed: %s", (what));            \
            abort();                                                           \
        }                                                                      \
    } while (0)

#define PROC_INFO_SIZE ((uint32_t)sizeof(process_info))

/* ---- Scan-API table ------------------------------------------------------ */

#define MAX_API_NUM 5
#define API_NAME_LEN 30

struct api_info;
typedef int32_t (*scan_api_fn)(process_info *proc_info);
typedef int32_t (*init_api_fn)(void);
typedef void (*deinit_api_fn)(void);
typedef int32_t (*upload_api_fn)(process_info *proc_info, struct api_info *api);

typedef struct api_info {
    char event_id[API_NAME_LEN];
    char event_name[API_NAME_LEN];
    scan_api_fn scan_api;
    init_api_fn init_api;       /* may be null */
    deinit_api_fn deinit_api;   /* may be null */
    upload_api_fn upload_api;
    uint32_t skip_repeat;       /* skip processes the scan cache already holds */
    uint64_t scan_sum;
    uint64_t scan_threat_num;
    uint64_t scan_fail_num;
    int32_t api_type;           /* addressed by a rescan through input_type */
    int32_t revalidation;       /* outcome code while a rescan reports, else 0 */
} api_info;

typedef struct api_table {
    int32_t api_num;
    api_info api[MAX_API_NUM];
} api_table;

/* Filled at every worker start, used in index order. */
extern api_table g_api_table;

int32_t reg_scan_api(const char *event_id, const char *event_name, int32_t api_type,
                     scan_api_fn scan_api, init_api_fn init_api, deinit_api_fn deinit_api,
                     upload_api_fn upload_api);
void init_scan_api(void);
/* First entry whose api_type equals type, or null. */
api_info *find_scan_api(int32_t type);

/* Configuration, white list, this table and the scan cache; 0 or the failing
 * result of opening the scan cache. */
int32_t init_global_set(void);
void uninit_global_set(void);

/* ---- Process acquisition and filters ------------------------------------ */

/* Fills info through the capture plugin (bound on first use): 0, -100 when
 * the plugin or its entry cannot be bound, else the plugin's own code. */
int32_t get_process_info(uint32_t pid, process_info *info);
/* Creation time in seconds since 1970 counted in local time; 0 unreadable. */
uint64_t get_process_create_time(uint32_t pid);
/* 0 when the process has lived at least timeout ms (timeout > 0), else -1. */
int32_t check_process_live_time(uint32_t pid, int32_t timeout);
/* 0 when file_path is a regular file starting like a PE or ELF image. */
int32_t check_exec_file(const char *file_path);
/* 0 when the process may be queued for scanning, -1 when a filter rejects it. */
int32_t filter_process(const process_info *proc_info);
/* The same test, saying which filter rejected the process (a
 * walk_skip_reason of scan_stats.h), or -1 when none did. */
int32_t filter_process_why(const process_info *proc_info);
/* process_live_time in ms for the live-time filter, kept within a positive
 * signed 32-bit value. */
int32_t live_time_threshold_ms(void);

/* ---- Candidate queues and the snapshot walk ----------------------------- */

#define REPEAT_PROC_NUM 5          /* entries of a batch */
#define PROC_CACHE_MAX 4           /* records a queue may hold */
#define PROC_CACHE_BYTES (5u * 3304u)

/* One batch entry: the identity of one queued record. */
typedef struct repeat_proc {
    uint32_t repeat;           /* 1: the scan cache already holds the process */
    uint32_t proc_crc;         /* CRC-32 of the identity text */
    uint32_t modify_time;      /* executable's modification time, UTC, low 32 bits */
    uint32_t proc_create_time; /* get_process_create_time, low 32 bits */
    char extend[256];          /* spare, empty */
    /* 1 when the file time and the creation time could be read. An entry
     * without them stands for a record that is scanned without the cache: it
     * is neither looked up nor stored. */
    uint32_t has_facts;
} repeat_proc;

typedef struct repeat_batch {
    int32_t end;   /* prepared entries */
    int32_t start; /* next entry to scan */
    repeat_proc proc[REPEAT_PROC_NUM];
} repeat_batch;

typedef struct proc_cache {
    fifo *scan_cache;          /* whole process_info records, oldest first */
    repeat_batch repeat_cache; /* the batch being worked through */
} proc_cache;

extern proc_cache scan_queue;
extern proc_cache rescan_queue;
/* The held process snapshot: null when none is held. A snapshot that could
 * not be taken is held as INVALID_HANDLE_VALUE until the next walk step
 * releases it. */
extern HANDLE g_proc_snapshot;

int32_t init_proc_cache(proc_cache *cache);
void uninit_proc_cache(proc_cache *cache);
int32_t add_proc_to_cache(proc_cache *cache, const process_info *proc_info);
void create_proc_snapshot(void);
/* Timer-callback form of create_proc_snapshot. */
void create_proc_snapshot_cb(void *unused);
void enum_process(HANDLE *snapshot);
int32_t rescan_by_cmd_path(const char *cmd, const char *path);
/* rescan_by_cmd_path that also counts the matches a full queue refused
 * (refused may be null) and counts each queued record into the open request
 * of that command line and path. */
int32_t rescan_walk(const char *cmd, const char *path, int32_t *refused);
process_info *make_root_process_info(process_info *info, const char *cmd, const char *path);
void report_unmatched_rescan(const char *cmd, const char *path);
/* Releases the held snapshot and forgets where its walk stood. */
void release_proc_snapshot(void);

/* The processes of one snapshot that a walk takes (walk_pid_tree): all of
 * them, or the sorted pids of the listed processes and their descendants. */
typedef struct walk_scope {
    int32_t all;   /* 1: every process */
    uint32_t *pids;
    size_t count;
} walk_scope;
#define WALK_SCOPE_ALL {1, NULL, 0}

struct mem_scan_settings;
/* Reads the whole snapshot for its parent links (the caller then starts its
 * walk with Process32FirstW). Out of memory leaves only the listed pids, or
 * every process when not even they fit. */
void walk_scope_build(walk_scope *scope, HANDLE snapshot, const struct mem_scan_settings *settings);
int walk_scope_takes(const walk_scope *scope, uint32_t pid);
void walk_scope_free(walk_scope *scope);

/* ---- Scan scheduler ------------------------------------------------------ */

enum revalidation_code {
    REVALIDATION_NONE = 0,
    REVALIDATION_UNMATCHED = 1, /* nothing matched; the root record is reported */
    REVALIDATION_THREAT = 2,    /* a rescanned process has a threat */
    REVALIDATION_CLEAN = 3,     /* a rescan batch ended without a threat */
    REVALIDATION_TIMEOUT = 4,   /* a rescan pass ran out of its budget */
};

/* Scan-API type addressed by rescans; 1 after the first rescan request. */
extern int32_t input_type;
/* 1 exactly while a rescan pass is inside the addressed entry's scan_api. */
extern int32_t g_rescan_flag;

int32_t scan_process(process_info *proc_info, uint32_t repeat);
void scan_single_process(int32_t pid);
/* scan_single_process, keeping what it did: SCAN_SINGLE_BAD_PID (pid <= 0),
 * SCAN_SINGLE_NO_RECORD (the process's record could not be read), or
 * scan_process's result (1 reported threat, 0, -1); record receives the
 * process's record (zeroed when there is none). */
#define SCAN_SINGLE_BAD_PID (-2)
#define SCAN_SINGLE_NO_RECORD (-3)
int32_t scan_single_process_record(int32_t pid, process_info *record);
int32_t scan_once(proc_cache *queue);
int32_t rescan_once(proc_cache *queue);

/* ---- Open rescan requests ------------------------------------------------
 * Every accepted rescan request ends with exactly one final outcome: the
 * report of its last record (code 2 or 3), code 4 when its records were
 * dropped, or code 1 when nothing matched. A request is known by its command
 * line and path, which every record it queued carries; a request for the same
 * pair while one is open joins it and shares its outcome. Matches that a full
 * queue refused keep the request waiting; it is walked again once the rescan
 * queue is empty. */

#define RESCAN_REQ_MAX 16

typedef struct rescan_request {
    char *cmd;
    char *path;
    int32_t queued;  /* its records held in rescan_queue */
    int32_t waiting; /* to be walked again when the rescan queue empties */
} rescan_request;

/* The open request of that command line and path, or null. */
rescan_request *rescan_request_find(const char *cmd, const char *path);
/* Opens a request (not walked yet); null when RESCAN_REQ_MAX are open or out
 * of memory. */
rescan_request *rescan_request_open(const char *cmd, const char *path);
void rescan_request_close(rescan_request *req);
int32_t rescan_request_count(void);
/* A request accepted by the rescan command: joins or opens, then walks. */
void rescan_submit(const char *cmd, const char *path);
/* Main loop: walks waiting requests while the rescan queue is empty. */
void rescan_waiting_requests(void);
/* A rescan pass has scanned record: takes it off its request. Returns the
 * request when record was its last one (the caller reports and closes it),
 * or null; *orphan is 1 when no open request owns the record. */
rescan_request *rescan_request_take(const process_info *record, int *orphan);
/* Drops every record of the rescan queue; each open request that loses
 * records gets code 4 with the first of them and is closed. */
void rescan_drop_queue(api_info *api, proc_cache *queue);
/* Worker stop: every open request gets code 4 (with its first queued record,
 * or its root record when none is queued) and is closed. */
void rescan_abandon_requests(void);
/* Closes every open request without a report (the global set's release). */
void rescan_requests_forget(void);

/* ---- Stop ------------------------------------------------------------------ */

/* 1 when the module switch has turned memory scanning off (the agent stops
 * or the operator switched it off). */
int mem_scan_stopping(void);
/* Pauses ms unless scanning is switched off first; 1 when it was. */
int mem_scan_pause(uint32_t ms);

/* ---- Deduplication against the scan cache ------------------------------- */

#define REPEAT_SQL_LEN 416
#define IDENTITY_TEXT_LEN 512

/* Identifier of a process: CRC-32 of "%s%s%u" (command line, path, file
 * time) cut to 512 bytes. */
uint32_t make_proc_crc(const char *cmd_line, const char *path, uint32_t modify_time);
void build_repeat_cache(fifo *scan_cache, repeat_batch *repeat_cache);
int32_t filter_repeat_proc(repeat_batch *repeat_cache);
/* Returns the number of identifiers written into the query. */
int32_t format_repeat_sql(char *sql, repeat_batch *repeat_cache);
void mark_repeat_proc(repeat_batch *repeat_cache, char **values);
int32_t add_proc_to_db(const process_info *proc_info, const repeat_proc *entry,
                       int32_t scan_result);

/* ---- Rescan request ------------------------------------------------------ */

/* Command 5: parses {"pCommand": ..., "pFilePath": ...}, answers, queues the
 * matching processes or reports the root record. */
void rescan_specify_process(void *a, void *b, uint32_t c, const char *msg);
/* Its parse alone (converted from UTF-8, then the two string members): 0
 * with malloc'd copies of both texts for the caller to free, or -1 (logged)
 * with both null. */
int32_t rescan_request_parse(const char *msg, char **cmd, char **path);

#endif
