/* A scripted stand-in for the detection engine mdengine.so.
 *
 * The script lives in the test's own memory: the test fills an
 * md_fake_script and puts its address into the environment variable
 * KVO_MD_FAKE_SCRIPT (md_fake_publish); every entry point of the fake reads
 * it there. So the script survives the fake being unloaded and loaded again,
 * and the test never has to open the fake itself (which would keep it
 * loaded when the binding under test unloads it).
 *
 * Builds, each named mdengine.so in a directory of its own under
 * <build>/tests/fakes/mdengine/:
 *   full/            every entry point
 *   no_load_rules/   without md_load_rules
 *   no_set_callback/ without md_set_callback
 * A test links <root>/bin/mdengine.so to one of them.
 *
 * Without a script every call succeeds and no process has a target. */
#ifndef KVO_TESTS_MD_FAKE_H
#define KVO_TESTS_MD_FAKE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "engine/mdengine.h"

#define MD_FAKE_ENV "KVO_MD_FAKE_SCRIPT"
#define MD_FAKE_MAX_EVENTS 64
#define MD_FAKE_MAX_RECORDS 8

enum md_fake_op {
    MDF_INITIALIZE,
    MDF_SET_LOGGER,
    MDF_SCANNER_CREATE,
    MDF_LOAD_STRATEGY,
    MDF_LOAD_RULES,
    MDF_SET_CALLBACK,
    MDF_GET_TARGET_PROCESS,
    MDF_SCAN_PROCESS,
    MDF_GET_DETECTION_INFO,
    MDF_SCANNER_DESTROY,
    MDF_FINALIZE,
    MDF_OP_COUNT
};

/* One event that md_scan_process delivers to the callback. */
typedef struct md_fake_event {
    int32_t event;        /* number given to the callback */
    int32_t record;       /* event 0: index into the script's records */
    uint64_t size;        /* event 0: length of the block */
    const uint8_t *data;  /* event 0: the block's bytes (test memory) */
} md_fake_event;

typedef struct md_fake_script {
    /* ---- set by the test ---- */
    int32_t result[MDF_OP_COUNT];  /* result of each call (0 default) */
    void *target_value;            /* md_get_target_process; null: no target */
    int32_t event_count;           /* events of every md_scan_process */
    md_fake_event events[MD_FAKE_MAX_EVENTS];
    int32_t record_count;          /* the summary md_get_detection_info gives */
    int32_t hits[MD_FAKE_MAX_RECORDS];
    md_detection_record records[MD_FAKE_MAX_RECORDS];
    const char *rules_log;         /* logged (level 2) by md_load_rules, if set */

    /* ---- written by the fake ---- */
    int32_t loads;                 /* times the fake was loaded (constructor) */
    int32_t unloads;               /* times it was unloaded (destructor) */
    int32_t calls[MDF_OP_COUNT];
    int32_t order[64];             /* the first 64 calls, in order */
    int32_t order_len;
    int32_t call_load[MDF_OP_COUNT]; /* the value of loads at the last call */
    /* Calls that passed a scanner handle this loaded copy did not create or
     * had destroyed: a handle of an unloaded copy, or a stale one. */
    int32_t stale_scanner_calls;
    int32_t logger_level;
    int32_t scanner_kind;
    void *callback_context;
    char strategy_path[1024];
    char rules_path[1024];
    char storage_path[1024];
    md_scan_target seen_target;    /* as md_get_target_process received it */
    char seen_path[1024];
    char seen_cmd_line[1024];
    void *scanned_target;          /* target field at md_scan_process */
    int32_t delivered;             /* events delivered by the last scan */
    int32_t cancelled;             /* 1: the callback ended the last scan */
} md_fake_script;

/* Test side: makes script the one the fake reads. */
static inline void md_fake_publish(md_fake_script *script)
{
    char text[32];
    snprintf(text, sizeof text, "%p", (void *)script);
    setenv(MD_FAKE_ENV, text, 1);
}

#endif
