/* The scripted engine (md_fake.h). Each call counts itself in the script,
 * checks the scanner handle it was given, and answers as scripted. */
#include "md_fake.h"

#include <string.h>

#define FAKE_API extern "C" __attribute__((visibility("default")))

/* This copy's own load number and scanner: a handle from another (unloaded)
 * copy can never equal &s_scanner. */
static int32_t s_load;
// Its value is never used; its address serves as the scanner handle.
static char s_scanner;
static int s_scanner_live;
static md_logger_fn s_logger;
static md_event_fn s_callback;
static void *s_context;
/* The summary of the last scan, owned by the engine as the real one is. */
static int32_t s_hits[MD_FAKE_MAX_RECORDS];
static md_detection_record s_records[MD_FAKE_MAX_RECORDS];
static int32_t s_count;

static md_fake_script *script(void)
{
    // Looked up afresh on each call, so a newly published script takes effect at once. Base 0 lets
    // strtoull accept the 0x prefix that glibc's %p writes in md_fake_publish.
    const char *text = getenv(MD_FAKE_ENV);
    return text != NULL ? (md_fake_script *)(uintptr_t)strtoull(text, NULL, 0) : NULL;
}

__attribute__((constructor)) static void fake_loaded(void)
{
    md_fake_script *s = script();
    // The count lives in the script and outlives this copy: a second load under the same script
    // gets 2, while the statics here start over.
    s_load = s != NULL ? ++s->loads : 1;
}

__attribute__((destructor)) static void fake_unloaded(void)
{
    md_fake_script *s = script();
    if (s != NULL)
        s->unloads++;
}

/* Counts the call; the scripted result (0 without a script). */
static int32_t enter(enum md_fake_op op)
{
    md_fake_script *s = script();
    if (s == NULL)
        return 0;
    s->calls[op]++;
    // The array holds 64 entries; a 65th call still raises calls[op] but is not put in order, and
    // order_len stays at 64.
    if (s->order_len < (int32_t)(sizeof s->order / sizeof s->order[0]))
        s->order[s->order_len++] = op;
    s->call_load[op] = s_load;
    return s->result[op];
}

static void check_scanner(md_scanner_t scanner)
{
    md_fake_script *s = script();
    // A null handle is not counted. The address alone would not reveal a destroyed scanner, since
    // it stays the same, hence the live flag.
    if (s != NULL && scanner != NULL && (scanner != (md_scanner_t)&s_scanner || !s_scanner_live))
        s->stale_scanner_calls++;
}

static void copy_text(char *out, size_t size, const char *text)
{
    // Cuts a long text to size - 1 characters and always terminates it; a null is recorded as
    // "(null)", which sets it apart from an empty text.
    snprintf(out, size, "%s", text != NULL ? text : "(null)");
}

FAKE_API int32_t md_initialize(void) { return enter(MDF_INITIALIZE); }

FAKE_API int32_t md_set_logger(int32_t level, md_logger_fn logger)
{
    int32_t rc = enter(MDF_SET_LOGGER);
    md_fake_script *s = script();
    if (s != NULL)
        s->logger_level = level;
    s_logger = logger;
    return rc;
}

FAKE_API int32_t md_scanner_create(int32_t kind, md_scanner_t *scanner)
{
    int32_t rc = enter(MDF_SCANNER_CREATE);
    md_fake_script *s = script();
    if (s != NULL)
        s->scanner_kind = kind;
    // On a scripted failure the caller's handle is left untouched. There is one s_scanner per
    // copy, so a second create gives the same handle and makes it live again.
    if (rc == 0 && scanner != NULL) {
        *scanner = (md_scanner_t)&s_scanner;
        s_scanner_live = 1;
    }
    return rc;
}

FAKE_API int32_t md_load_strategy(md_scanner_t scanner, const char *path)
{
    int32_t rc = enter(MDF_LOAD_STRATEGY);
    check_scanner(scanner);
    md_fake_script *s = script();
    if (s != NULL)
        copy_text(s->strategy_path, sizeof s->strategy_path, path);
    return rc;
}

#ifndef MD_FAKE_NO_LOAD_RULES
FAKE_API int32_t md_load_rules(md_scanner_t scanner, const char *rules, const char *storage)
{
    int32_t rc = enter(MDF_LOAD_RULES);
    check_scanner(scanner);
    md_fake_script *s = script();
    if (s != NULL) {
        copy_text(s->rules_path, sizeof s->rules_path, rules);
        copy_text(s->storage_path, sizeof s->storage_path, storage);
        // Reaches the logger of an earlier md_set_logger, before this call returns and whatever
        // result is scripted.
        if (s->rules_log != NULL && s_logger != NULL)
            s_logger(MD_LOG_INFO, "md_fake.cpp", 42, s->rules_log);
    }
    return rc;
}
#endif

#ifndef MD_FAKE_NO_SET_CALLBACK
FAKE_API int32_t md_set_callback(md_scanner_t scanner, md_event_fn callback, void *context)
{
    int32_t rc = enter(MDF_SET_CALLBACK);
    check_scanner(scanner);
    md_fake_script *s = script();
    if (s != NULL)
        s->callback_context = context;
    // Kept even when the scripted result is a failure, so a later scan would still call it.
    s_callback = callback;
    s_context = context;
    return rc;
}
#endif

FAKE_API void *md_get_target_process(md_scanner_t scanner, md_scan_target *target)
{
    // The scripted result of this call is dropped; the answer is target_value alone.
    enter(MDF_GET_TARGET_PROCESS);
    check_scanner(scanner);
    md_fake_script *s = script();
    if (s == NULL || target == NULL)
        return NULL;
    // This copy still holds the caller's path and cmd_line pointers, so the texts are copied
    // separately for reading after the call.
    s->seen_target = *target;
    copy_text(s->seen_path, sizeof s->seen_path, target->path);
    copy_text(s->seen_cmd_line, sizeof s->seen_cmd_line, target->cmd_line);
    return s->target_value;
}

FAKE_API int32_t md_scan_process(md_scanner_t scanner, md_scan_target *target)
{
    int32_t rc = enter(MDF_SCAN_PROCESS);
    check_scanner(scanner);
    md_fake_script *s = script();
    if (s == NULL)
        return rc;
    s->scanned_target = target != NULL ? target->target : NULL;
    s->delivered = 0;
    s->cancelled = 0;
    // Limits the count to the arrays' size: a record_count of 10 gives 8.
    s_count = s->record_count < MD_FAKE_MAX_RECORDS ? s->record_count : MD_FAKE_MAX_RECORDS;
    // The summary is a snapshot: changes the test makes to the script afterwards show only after
    // the next scan.
    memcpy(s_hits, s->hits, sizeof s_hits);
    memcpy(s_records, s->records, sizeof s_records);
    for (int32_t i = 0; i < s_count; i++)
        s_records[i].index = (uint32_t)i;
    // These are reused for every event, so the pointers a callback receives are good only until it
    // returns.
    md_mem_block block;
    md_block_event block_event;
    md_progress_event progress;
    memset(&progress, 0, sizeof progress);
    for (int32_t i = 0; i < s->event_count && i < MD_FAKE_MAX_EVENTS && s_callback != NULL; i++) {
        const md_fake_event *e = &s->events[i];
        void *data = &progress;
        if (e->event == MD_EVENT_BLOCK_MATCHED) {
            memset(&block, 0, sizeof block);
            // Made-up addresses that differ per event: i = 0 gives 0x10000, i = 1 gives 0x20000.
            // Progress events advance i too, so blocks may skip values.
            block.address = 0x10000u * (uint64_t)(i + 1);
            block.size = e->size;
            block.data = e->data;
            block_event.block = &block;
            // The record index must be from 0 to 7; it may lie at or above s_count, as the whole
            // array was copied.
            block_event.record = &s_records[e->record];
            data = &block_event;
        } else {
            progress.pid = target != NULL ? target->pid : 0;
            progress.windows = (uint32_t)i;
        }
        // Counted before the callback runs, so the event that cancels is included: a cancel on the
        // second event leaves delivered at 2. The return value stays the scripted one either way.
        s->delivered++;
        if (s_callback(s_context, e->event, data, target) != 0) {
            s->cancelled = 1;
            break;
        }
    }
    return rc;
}

FAKE_API int32_t md_get_detection_info(md_scanner_t scanner, md_detection_info *info)
{
    int32_t rc = enter(MDF_GET_DETECTION_INFO);
    check_scanner(scanner);
    if (info != NULL && rc == 0) {
        // Hands out the engine's own arrays, not copies; the next scan overwrites them. Before the
        // first scan the count is 0.
        info->count = s_count;
        info->hits = s_hits;
        info->records = s_records;
    }
    return rc;
}

FAKE_API int32_t md_scanner_destroy(md_scanner_t scanner)
{
    int32_t rc = enter(MDF_SCANNER_DESTROY);
    check_scanner(scanner);
    // Ends the handle whatever result is scripted. The check above comes first, so a first destroy
    // is not counted as stale but a second one is.
    if (scanner == (md_scanner_t)&s_scanner)
        s_scanner_live = 0;
    return rc;
}

FAKE_API int32_t md_finalize(void) { return enter(MDF_FINALIZE); }
