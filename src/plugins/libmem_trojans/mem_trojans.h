/* The memory-trojan scanner: the MEMTROJANS entry of the scan-API table. It
 * binds the detection engine (kvo_md.h), scans one process at a time,
 * dumps the memory blocks that matched (mem_trojans_dump.cpp), and asks the
 * resend filter (mt_filter.h) whether the detection must be reported.
 *
 * Everything runs on the plugin's worker thread; the engine calls the logger
 * and the callback on that thread before its call returns. */
#ifndef KVO_MEM_TROJANS_H
#define KVO_MEM_TROJANS_H

#include <stdint.h>

#include "engine/mdengine.h"
#include "plugins/cap_process_utils.h"

/* ---- Settings of "@/../config/mem_trojans_conf.ini", section "config" ----
 * Read once per initialisation; the values below are the defaults. */
#define MT_DEFAULT_SCAN_INTERVAL_MS 2000u
#define MT_DEFAULT_FILTER_INTERVAL_S 172800u
#define MT_DEFAULT_SCORE_THRESHOLD 4u
#define MT_DEFAULT_DUMP_MAX_MIB 1024u

extern uint32_t scan_interval_time;     /* ms paused on every progress event */
extern uint32_t filter_interval_time;   /* s within which a detection is not resent */
extern uint32_t score_upload_threshold; /* least score at which a rule counts */
extern uint32_t dump_max_size;          /* bytes the dump directory may hold */

/* ---- Scanner state ------------------------------------------------------- */
extern md_scanner_t g_md_scanner;            /* null while no scanner exists */
extern uint64_t g_cur_proc_guid;             /* guid of the process last scanned */
extern md_detection_info g_detection_info;   /* the engine's summary of that scan */

/* 1 when record i of info counts: hits above 0 and score at least
 * score_upload_threshold (unsigned). The one test of "a matching record". */
int mt_record_matches(const md_detection_info *info, int32_t i);

/* The record whose engine scan filled g_detection_info. The summary stays
 * until the next scan, but only a report of that same record (same pid and
 * guid) may name its rules and digests: a placeholder or a record that was
 * not scanned (its process could not be opened) reports an empty "rules"
 * array instead of another process's detection. */
void mt_summary_set_owner(const process_info *proc);
void mt_summary_clear_owner(void);
int mt_summary_is_of(const process_info *proc);

/* ---- The scan-API entry ---------------------------------------------------- */
int32_t mem_trojans_init(void);
int32_t mem_trojans_scan(process_info *proc_info);
void mem_trojans_deinit(void);

/* The engine's logger and event callback. */
void mem_trojans_logger(int32_t level, const char *file, int32_t line, const char *message);
int32_t mem_trojans_callback(void *context, int32_t event, void *data, void *target);

/* Reads the settings (defaults when the file cannot be loaded: -1). */
int32_t mem_trojans_load_config(void);
/* Opens the detection filter database and seeds its record count. */
void mem_trojans_count_filter_db(void);

/* What the scanner keeps from one call to the next, in one record. */
typedef struct mt_scan_state {
    /* Progress events over the life of the plugin; wraps, never reset. */
    uint32_t progress_count;
    /* Set when the pause of a progress event saw scanning switched off; the
     * engine is then told to end the scan, which does not count as done. */
    int scan_cut_short;
    /* The engine's figures of the last scan (zero when it made none), taken
     * by the walk's counts once (stats_scan_done). */
    md_scan_stats figures;
    /* The capture plugin and its _free_process_info, bound on first use by
     * the teardown and kept. */
    void *cap_module;
    cap_free_process_info_fn free_process_info;
} mt_scan_state;
extern mt_scan_state g_mt_scan;

/* ---- Memory-block dumps under "@/../var/mem_block/" ----------------------- */
/* 0, also when the block is skipped; -1 when the directory cannot be created
 * or the file cannot be written. */
int32_t mem_trojans_dump_block(const md_detection_record *record, const md_mem_block *block);
/* 32 lowercase hex characters of the MD5 of data into out (33 bytes, zeroed
 * by the caller). */
void mem_trojans_md5_hex(char *out, const uint8_t *data, uint32_t len);
/* Counts the regular files of dir again and, when they exceed
 * dump_max_size, removes files until they fit (delivered dumps first, then
 * the oldest waiting ones); every dump write holds the budget the same way
 * for the bytes it is about to add. 0, or -1 when dir cannot be walked. */
int32_t mem_trojans_check_dump_size(const char *dir);
/* At every start of the scanner: the directory is counted again before the
 * next write, and a run of failures starts afresh. */
void mem_trojans_dump_start(void);
/* Removes every regular file of dir. 0, or -1 when dir cannot be walked. */
int32_t mem_trojans_clean_dump_path(const char *dir);
/* 1 when md5 names a dump file present in the dump directory. */
int mem_trojans_dump_exists(const char *md5);
/* 1 unless the last dump failure followed another (a run of failures is
 * logged at its first only). */
int mem_trojans_dump_failure_first(void);

/* What the dumps did since the plugin started, for the status. */
typedef struct mt_dump_counters {
    uint64_t written;           /* dump files written */
    uint64_t write_failures;    /* dumps not written (create, write, sync or close failed) */
    uint64_t removed_delivered; /* removed by the budget: delivered, or no dump */
    uint64_t removed_waiting;   /* removed by the budget while waiting for delivery */
    int64_t dir_bytes;          /* bytes in the dump directory, as last counted and kept */
} mt_dump_counters;
extern mt_dump_counters g_mt_dump_counters;

/* The sync every dump gets before its rename (fdatasync); tests set one
 * that fails. Null restores fdatasync. */
typedef int (*mt_dump_sync_fn)(int fd);
void mem_trojans_set_dump_sync(mt_dump_sync_fn fn);

#endif
