/* The report path of the memory-scan plugin: every report leaves as one
 * envelope (host identity, sequence number, the event as escaped JSON text)
 * handed to the upload plugin. Two report kinds share it: the process event
 * (upload_proc_info, built here) and the detection event of the memory-trojan
 * scanner (mt_upload_detection, libmem_trojans/mt_report.h).
 *
 * Everything runs on the plugin's worker thread; the bindings to the
 * host-state and upload plugins are cached without locks for that reason. */
#ifndef KVO_MEM_SCAN_UPLOAD_H
#define KVO_MEM_SCAN_UPLOAD_H

#include <stddef.h>
#include <stdint.h>

#include "mem_scan_impl.h"
#include "plugins/host_state_utils.h"

/* Fills the event object of one report from the header, the reported record
 * and its parent (zero-filled when the parent could not be looked up). A
 * body builder never fails the report: whatever it added is sent. */
typedef void (*event_body_fn)(cJSON *event, const log_ctm_header *header,
                              const process_info *proc, const process_info *parent,
                              void *ctx);

typedef struct upload_variant {
    int32_t with_timestamp; /* 1: the envelope carries "send_timestamp" */
    event_body_fn body;
    void *ctx;              /* handed to body */
} upload_variant;

/* Packages one report and hands it to the upload plugin: 0 when taken, -1
 * when packaging failed, the header call's code when it failed, -100 when a
 * plugin cannot be bound, else the upload plugin's own result. */
int32_t send_report(const upload_variant *variant, process_info *proc);

/* Reports the upload plugin did not take (a negative result from
 * upload2mgr), since the plugin started; and 1 while the last report was the
 * first of a run of such failures. Only that first one of a run is logged
 * ("upload2mgr failed.[N]"), and the first report taken after it ends the
 * run with an information line giving its count. */
uint64_t report_unspooled_count(void);
int report_outage_first(void);
/* At every start of the scanner: the next refusal is logged again. */
void report_outage_reset(void);

/* Packaging alone: header, parent, event, envelope. Leaves the printed
 * envelope in *text (the caller frees it with free) and returns the result of
 * the envelope step, or the header call's failure code. */
int32_t package_upload_msg(const upload_variant *variant, process_info *proc, char **text);

/* Wraps the printed event into the envelope; 0 with *text set, or -1. */
int32_t create_upload_json(cJSON *event, const log_ctm_header *header,
                           int32_t with_timestamp, char **text);

/* Hands the envelope text (len bytes without the terminator) to the upload
 * plugin: its result, or -100 when it cannot be bound. */
int32_t upload2mgr(const char *text, uint32_t len);

/* The host header through the host-state plugin: 0, its failure code, or
 * -100 when it cannot be bound. */
int32_t get_log_ctm_header(log_ctm_header *header);

/* ---- Value items ---------------------------------------------------------
 * Every string and number of an event goes through these, with the context
 * of the object that receives it. A string leaves as valid UTF-8: its
 * invalid bytes are replaced by U+FFFD. */
void report_add_string(cJSON *obj, const char *key, const char *text);
void report_add_number(cJSON *obj, const char *key, double value);

/* Process GUID text: the decimal guid for ppid_flag 0, "p_" and the decimal
 * guid for 1, empty for anything else. buf holds at least 32 bytes. */
#define GUID_TEXT_SIZE 32
void format_guid_text(const process_info *proc, char *buf, size_t size);

/* The process event's body (upload_proc_info); ctx is the api_info entry. */
void create_proc_event_json(cJSON *event, const log_ctm_header *header,
                            const process_info *proc, const process_info *parent,
                            const api_info *api);

#endif
