/* mdengine: the process-memory detection engine (bin/mdengine.so).
 *
 * This is the engine's whole binary interface: the records that cross the
 * library boundary (little-endian, 8-byte pointers, layouts checked below),
 * the exported calls, a function-pointer type for each call so that a
 * binding can resolve them by name, the event numbers and the result codes.
 *
 * Threads: one scanner handle is used by one thread at a time. Several
 * scanners may exist at once; those that load the same rule files share one
 * loaded rule set. The logger and the event callback are always called on
 * the thread that made the engine call, before that call returns. */
#ifndef KVO_ENGINE_MDENGINE_H
#define KVO_ENGINE_MDENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MD_BUILDING_ENGINE) && defined(_WIN32)
#define MD_API __declspec(dllexport)
#elif defined(MD_BUILDING_ENGINE)
#define MD_API __attribute__((visibility("default")))
#else
#define MD_API
#endif

/* ---- Result codes ------------------------------------------------------ */
#define MD_OK 0
#define MD_ERR_FAILED -1          /* unexpected system failure (see the log) */
#define MD_ERR_INVALID_ARGUMENT -2 /* null or unknown handle, null pointer, unknown number */
#define MD_ERR_NOT_INITIALIZED -3 /* md_initialize has not succeeded */
#define MD_ERR_NO_MEMORY -4
#define MD_ERR_FILE -5            /* a file cannot be opened, read, or is too large */
#define MD_ERR_RULES -6           /* rules do not compile or are not valid compiled rules */
#define MD_ERR_NO_RULES -7        /* scan asked for before rules were loaded */
#define MD_ERR_NO_TARGET -8       /* target gone, stale (pid reused) or not a valid value */
#define MD_ERR_BUSY -9            /* the scanner is already scanning (call from the callback) */

/* ---- Numbers passed by the agent ---------------------------------------- */
/* md_set_logger(level, ...): the most detailed level delivered. Levels:
 * 0 failures, 1 conditions worked around (no access, limits hit),
 * 2 lifecycle (rules and strategy loaded), 3 tracing (one summary line per
 * scan among them). */
#define MD_LOG_ERROR 0
#define MD_LOG_WARN 1
#define MD_LOG_INFO 2
#define MD_LOG_TRACE 3

/* md_scanner_create(kind, ...): what the scanner is for. */
#define MD_SCANNER_AGENT 1    /* the agent's walk: the strategy's process patterns apply */
#define MD_SCANNER_OPERATOR 2 /* named processes (kvo-scan): process patterns ignored */

/* ---- Event numbers given to the callback -------------------------------- */
#define MD_EVENT_BLOCK_MATCHED 0 /* data: md_block_event */
#define MD_EVENT_SCAN_BEGIN 1    /* data: md_progress_event with the totals */
#define MD_EVENT_PROGRESS 2      /* data: md_progress_event */
#define MD_EVENT_SCAN_END 3      /* data: md_progress_event, final figures */

/* ---- Records ------------------------------------------------------------ */

/* Opaque scanner handle; null means no scanner. */
typedef struct md_scanner_impl *md_scanner_t;

/* The process to scan, filled by the caller (pid, path, cmd_line); target is
 * the value md_get_target_process returned, set before md_scan_process. */
typedef struct md_scan_target {
    uint32_t pid;
    uint32_t reserved;
    const char *path;
    const char *cmd_line;
    void *target;
} md_scan_target;

/* One rule as the engine describes it. Texts are NUL-terminated. */
typedef struct md_detection_record {
    uint32_t index;      /* position of the record in md_detection_info.records */
    uint32_t score;
    uint32_t reserved;
    int32_t rule_type;   /* 1 "webMemTrojan", 2 "hackTool" */
    char rule_id[40];
    char rule_name[256];
    char description[288];
    char rule_version[64];
} md_detection_record;

/* Summary of the last scan: one record per loaded rule, hits[i] the number
 * of matched windows of records[i]. Owned by the engine, valid until the
 * next md_scan_process or md_scanner_destroy of the same scanner. */
typedef struct md_detection_info {
    int32_t count;
    uint32_t reserved;
    const int32_t *hits;
    const md_detection_record *records;
} md_detection_info;

/* A matched memory block: one scan window of the target process. */
typedef struct md_mem_block {
    uint64_t address;    /* start address in the target process */
    uint64_t size;       /* bytes at data, always below 5 MiB */
    const uint8_t *data; /* readable during the callback only */
} md_mem_block;

/* Data of event 0. */
typedef struct md_block_event {
    const md_mem_block *block;
    const md_detection_record *record;
} md_block_event;

/* Data of events 1, 2 and 3. Spans count the address range of the chosen
 * regions (skipped pages included); bytes_read counts what was copied. */
typedef struct md_progress_event {
    uint64_t span_done;
    uint64_t span_total;
    uint64_t bytes_read;
    uint32_t pid;
    uint32_t windows;
} md_progress_event;

/* Why the last scan ended (md_scan_stats.end_reason). */
#define MD_END_COMPLETE 0
#define MD_END_PROCESS_GONE 1
#define MD_END_BYTE_LIMIT 2
#define MD_END_TIME_LIMIT 3
#define MD_END_CANCELLED 4 /* the callback returned non-zero */

/* Figures of the last scan of a scanner (md_get_scan_stats). */
typedef struct md_scan_stats {
    uint64_t regions_total;    /* mappings listed for the process */
    uint64_t regions_selected; /* mappings the strategy chose to read */
    uint64_t span_total;       /* bytes of address range chosen */
    uint64_t span_done;        /* bytes of that range walked */
    uint64_t bytes_read;       /* bytes copied from the process */
    uint64_t bytes_scanned;    /* bytes given to the matcher (overlap counted twice) */
    uint64_t pages_skipped;    /* pages not read: not present, not modified, swapped */
    uint64_t pages_failed;     /* pages whose read failed */
    uint64_t windows_scanned;
    uint64_t windows_skipped;  /* windows without a single page to read */
    uint64_t blocks_reported;  /* events 0 delivered */
    uint32_t duration_ms;      /* engine time, callback time excluded */
    uint32_t end_reason;       /* MD_END_* */
    /* Of windows_scanned, those the literal prefilter kept from libyara (no
     * rule can be true in them), those libyara matched with only the rules
     * the prefilter cannot gate, and those whose result came unchanged from
     * the window table; the rest went to libyara with every rule. */
    uint64_t windows_prefiltered;
    uint64_t windows_ungated;
    uint64_t windows_reused;
} md_scan_stats;

/* One string match of the rule of the event 0 being delivered, in that
 * event's window (md_get_string_matches). */
#define MD_STRING_MATCHES_MAX 64 /* kept per rule and window */
#define MD_EXCERPT_BYTES 32
typedef struct md_string_match {
    uint64_t address;      /* where the match starts in the target process */
    uint32_t length;       /* bytes matched */
    uint32_t excerpt_size; /* bytes in excerpt: the first of the match, at most MD_EXCERPT_BYTES */
    char identifier[64];   /* the string's identifier ("$a"), NUL-terminated, cut to 63 bytes */
    uint8_t excerpt[MD_EXCERPT_BYTES];
} md_string_match;

/* Logger: level, source file, source line, message (one line, no newline). */
typedef void (*md_logger_fn)(int32_t level, const char *file, int32_t line, const char *message);

/* Event callback: the context given to md_set_callback, the event number, the
 * event's data, and the md_scan_target under scan. Return 0 to go on; any
 * other value stops the scan after the current window. */
typedef int32_t (*md_event_fn)(void *context, int32_t event, void *data, void *target);

/* ---- Calls -------------------------------------------------------------- */
MD_API int32_t md_initialize(void);
MD_API int32_t md_set_logger(int32_t level, md_logger_fn logger);
MD_API int32_t md_scanner_create(int32_t kind, md_scanner_t *scanner);
MD_API int32_t md_load_strategy(md_scanner_t scanner, const char *strategy_path);
MD_API int32_t md_load_rules(md_scanner_t scanner, const char *rules_path, const char *storage_path);
MD_API int32_t md_set_callback(md_scanner_t scanner, md_event_fn callback, void *context);
MD_API void *md_get_target_process(md_scanner_t scanner, md_scan_target *target);
MD_API int32_t md_scan_process(md_scanner_t scanner, md_scan_target *target);
MD_API int32_t md_get_detection_info(md_scanner_t scanner, md_detection_info *info);
MD_API int32_t md_scanner_destroy(md_scanner_t scanner);
MD_API int32_t md_finalize(void);
/* Not used by the agent (kvo-scan, tests): figures of the scanner's last
 * scan; one strategy key set over the loaded strategy, as if it stood in the
 * file (section "limits", key "max_cpu_percent", value "0"). */
MD_API int32_t md_get_scan_stats(md_scanner_t scanner, md_scan_stats *stats);
MD_API int32_t md_set_strategy_value(md_scanner_t scanner, const char *section, const char *key, const char *value);
/* Not used by the agent (kvo-scan -v): with the strategy key
 * report.string_matches = 1, called from the callback during an event 0, the
 * string matches of that event's rule in that event's window, in the order
 * libyara found them (by string, then by address): up to capacity records
 * are written, *count is how many there are (at most MD_STRING_MATCHES_MAX).
 * *count is 0 outside an event 0, for a finding without strings, and while
 * the key is 0 (the default: nothing is collected, the scan costs nothing
 * more). */
MD_API int32_t md_get_string_matches(md_scanner_t scanner, md_string_match *matches, uint32_t capacity,
                                     uint32_t *count);

typedef int32_t (*md_initialize_fn)(void);
typedef int32_t (*md_set_logger_fn)(int32_t level, md_logger_fn logger);
typedef int32_t (*md_scanner_create_fn)(int32_t kind, md_scanner_t *scanner);
typedef int32_t (*md_load_strategy_fn)(md_scanner_t scanner, const char *strategy_path);
typedef int32_t (*md_load_rules_fn)(md_scanner_t scanner, const char *rules_path, const char *storage_path);
typedef int32_t (*md_set_callback_fn)(md_scanner_t scanner, md_event_fn callback, void *context);
typedef void *(*md_get_target_process_fn)(md_scanner_t scanner, md_scan_target *target);
typedef int32_t (*md_scan_process_fn)(md_scanner_t scanner, md_scan_target *target);
typedef int32_t (*md_get_detection_info_fn)(md_scanner_t scanner, md_detection_info *info);
typedef int32_t (*md_scanner_destroy_fn)(md_scanner_t scanner);
typedef int32_t (*md_finalize_fn)(void);
typedef int32_t (*md_get_scan_stats_fn)(md_scanner_t scanner, md_scan_stats *stats);
typedef int32_t (*md_set_strategy_value_fn)(md_scanner_t scanner, const char *section, const char *key,
                                            const char *value);
typedef int32_t (*md_get_string_matches_fn)(md_scanner_t scanner, md_string_match *matches, uint32_t capacity,
                                            uint32_t *count);

#ifdef __cplusplus
}
#endif

/* ---- Layout checks ------------------------------------------------------ */
#ifdef __cplusplus
#define MD_STATIC_ASSERT static_assert
#else
#define MD_STATIC_ASSERT _Static_assert
#endif
MD_STATIC_ASSERT(sizeof(void *) == 8, "the engine's records assume 8-byte pointers");
MD_STATIC_ASSERT(sizeof(md_scanner_t) == 8, "scanner handle is 64-bit");
MD_STATIC_ASSERT(offsetof(md_scan_target, pid) == 0, "md_scan_target.pid");
MD_STATIC_ASSERT(offsetof(md_scan_target, path) == 8, "md_scan_target.path");
MD_STATIC_ASSERT(offsetof(md_scan_target, cmd_line) == 16, "md_scan_target.cmd_line");
MD_STATIC_ASSERT(offsetof(md_scan_target, target) == 24, "md_scan_target.target");
MD_STATIC_ASSERT(sizeof(md_scan_target) == 32, "md_scan_target size");
MD_STATIC_ASSERT(offsetof(md_detection_info, count) == 0, "md_detection_info.count");
MD_STATIC_ASSERT(offsetof(md_detection_info, hits) == 8, "md_detection_info.hits");
MD_STATIC_ASSERT(offsetof(md_detection_info, records) == 16, "md_detection_info.records");
MD_STATIC_ASSERT(sizeof(md_detection_info) == 24, "md_detection_info size");
MD_STATIC_ASSERT(offsetof(md_detection_record, score) == 4, "md_detection_record.score");
MD_STATIC_ASSERT(offsetof(md_detection_record, rule_type) == 12, "md_detection_record.rule_type");
MD_STATIC_ASSERT(offsetof(md_detection_record, rule_id) == 16, "md_detection_record.rule_id");
MD_STATIC_ASSERT(offsetof(md_detection_record, rule_name) == 56, "md_detection_record.rule_name");
MD_STATIC_ASSERT(offsetof(md_detection_record, description) == 312, "md_detection_record.description");
MD_STATIC_ASSERT(offsetof(md_detection_record, rule_version) == 600, "md_detection_record.rule_version");
MD_STATIC_ASSERT(sizeof(md_detection_record) == 664, "md_detection_record size");
MD_STATIC_ASSERT(offsetof(md_block_event, block) == 0, "md_block_event.block");
MD_STATIC_ASSERT(offsetof(md_block_event, record) == 8, "md_block_event.record");
MD_STATIC_ASSERT(sizeof(md_block_event) == 16, "md_block_event size");
MD_STATIC_ASSERT(offsetof(md_mem_block, size) == 8, "md_mem_block.size");
MD_STATIC_ASSERT(offsetof(md_mem_block, data) == 16, "md_mem_block.data");
MD_STATIC_ASSERT(sizeof(md_mem_block) == 24, "md_mem_block size");
MD_STATIC_ASSERT(sizeof(md_progress_event) == 32, "md_progress_event size");
MD_STATIC_ASSERT(offsetof(md_scan_stats, windows_prefiltered) == 96, "md_scan_stats.windows_prefiltered");
MD_STATIC_ASSERT(sizeof(md_scan_stats) == 120, "md_scan_stats size");
MD_STATIC_ASSERT(offsetof(md_string_match, length) == 8, "md_string_match.length");
MD_STATIC_ASSERT(offsetof(md_string_match, excerpt_size) == 12, "md_string_match.excerpt_size");
MD_STATIC_ASSERT(offsetof(md_string_match, identifier) == 16, "md_string_match.identifier");
MD_STATIC_ASSERT(offsetof(md_string_match, excerpt) == 80, "md_string_match.excerpt");
MD_STATIC_ASSERT(sizeof(md_string_match) == 112, "md_string_match size");

#endif
