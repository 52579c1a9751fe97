/* The envelope, its transport and the process event. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "memtrojans_api.h"
#include "plugins/upload2mgr.h"
#include "upload.h"

#define ENVELOPE_APP_NAME "zuld-windows"
// Room for the longest unsigned 64-bit decimal, 20 digits, and its terminator.
#define SEQ_TEXT_SIZE 32

/* ---- Bindings --------------------------------------------------------------
 * Each function is bound on first use and kept for the life of the plugin. A
 * failed binding leaves nothing cached, so the next report tries again. */

static void *s_host_state_module;
static host_state_header_fn s_get_header;
// Only the function pointer is kept here. The module handle is dropped without a close after a
// successful bind, which keeps the module loaded and the pointer valid.
static upload2mgr_fn s_upload2mgr;

/* Reports the upload plugin did not take: in all, and in the present run of
 * failures (an outage), which is logged at its first report and at its
 * end, not at every report. */
static uint64_t s_unspooled_total;
static uint64_t s_unspooled_run;

uint64_t report_unspooled_count(void) { return s_unspooled_total; }
void report_outage_reset(void) { s_unspooled_run = 0; }
int report_outage_first(void) { return s_unspooled_run == 1; }

int32_t get_log_ctm_header(log_ctm_header *header)
{
    // Tested first, so once the symbol is bound a call goes straight to the plugin without
    // touching the loader.
    if (s_get_header == NULL) {
        if (s_host_state_module == NULL) {
            s_host_state_module = dll_open(HOST_STATE_MODULE);
            if (s_host_state_module == NULL) {
                OBX_LOG(OBX_LOG_ERROR, "load host state module failed, errno: %d\n",
                        (int)GetLastError());
                return -100;
            }
        }
        s_get_header =
            (host_state_header_fn)dll_get_addr(s_host_state_module, HOST_STATE_HEADER_SYMBOL);
        if (s_get_header == NULL) {
            // The error code is read before dll_close, which may overwrite the thread's last
            // error.
            OBX_LOG(OBX_LOG_ERROR,
                    "load host_state symbol: get_log_ctm_header_util failed, errno: %d\n",
                    (int)GetLastError());
            dll_close(s_host_state_module);
            s_host_state_module = NULL;
            return -100;
        }
    }
    return s_get_header(header);
}

int32_t upload2mgr(const char *text, uint32_t len)
{
    if (s_upload2mgr == NULL) {
        /* The module is held only once its entry was found: every attempt
         * before that opens it anew. */
        void *module = dll_open(UPLOAD2MGR_MODULE);
        if (module == NULL) {
            OBX_LOG(OBX_LOG_ERROR, "load upload2mgr module failed, errno: %d\n",
                    (int)GetLastError());
            return -100;
        }
        s_upload2mgr = (upload2mgr_fn)dll_get_addr(module, UPLOAD2MGR_SYMBOL);
        if (s_upload2mgr == NULL) {
            OBX_LOG(OBX_LOG_ERROR, "load upload2mgr _upload2mgr symbol failed, errno: %d\n",
                    (int)GetLastError());
            dll_close(module);
            return -100;
        }
    }
    // The plugin's own result passes through unchanged. Both -100 and a negative plugin result
    // count as failure in send_report.
    return s_upload2mgr(UPLOAD2MGR_KIND_EVENT, text, len, UPLOAD2MGR_FLAG_DURABLE);
}

/* ---- Value items ------------------------------------------------------------ */

/* Every text leaves as valid UTF-8, since a strict receiver refuses the
 * whole envelope over one invalid byte. The texts sent in the byte form the
 * capture plugin delivered (parent path and command line, user names, tree
 * nodes) are not converted; their invalid bytes become U+FFFD here, as the
 * converted texts' do in AnsiToUtf8. Valid text (the usual case) is not
 * copied; if the copy cannot be made the text goes as held. */
void report_add_string(cJSON *obj, const char *key, const char *text)
{
    char *clean = obx_utf8_is_valid(text) ? NULL : obx_utf8_sanitize(text);
    cJSON_AddItemToObject(obj, key,
                          cJSON_CreateString2(clean != NULL ? clean : text, obj->valueint));
    FreeStr(clean);
}

void report_add_number(cJSON *obj, const char *key, double value)
{
    cJSON_AddItemToObject(obj, key, cJSON_CreateNumber2(value, obj->valueint));
}

void format_guid_text(const process_info *proc, char *buf, size_t size)
{
    // Written first so that a ppid_flag other than 0 or 1 leaves an empty text. A guid of 77 gives
    // "77" for flag 0 and "p_77" for flag 1; the longest form takes 2 + 20 + 1 = 23 bytes.
    buf[0] = '\0';
    if (proc->ppid_flag == 0)
        str_snprintf(buf, (int)size, "%I64u", proc->guid);
    else if (proc->ppid_flag == 1)
        str_snprintf(buf, (int)size, "p_%I64u", proc->guid);
}

/* ---- Envelope ---------------------------------------------------------------- */

int32_t create_upload_json(cJSON *event, const log_ctm_header *header,
                           int32_t with_timestamp, char **text)
{
    cJSON *envelope = cJSON_CreateObject();
    if (envelope == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "create upload cjson error");
        return -1;
    }
    // The event is turned into text of its own before the envelope is filled, and that text must
    // be freed here. The event object stays with the caller on every path.
    char *message = cJSON_PrintUnformatted(event);
    if (message == NULL) {
        OBX_LOG(OBX_LOG_WARN, "print msg_obj failed. error: %s", strerror(errno));
        cJSON_Delete(envelope);
        return -1;
    }
    // The sequence number travels as text because a JSON number is held as a double, which is
    // exact only up to 2^53: 9007199254740993 would arrive as 9007199254740992.
    char seq[SEQ_TEXT_SIZE];
    str_snprintf(seq, (int)sizeof seq, "%I64u", header->seq);

    report_add_string(envelope, "send_time", header->time_str);
    if (with_timestamp)
        report_add_number(envelope, "send_timestamp", (double)header->timestamp);
    report_add_string(envelope, "host_uuid", header->host_uuid);
    report_add_string(envelope, "host_ip", header->host_ip);
    report_add_string(envelope, "ip_list", header->ip_list);
    report_add_string(envelope, "seq_id", seq);
    report_add_string(envelope, "app_name", ENVELOPE_APP_NAME);
    // Added as a string, not as a nested object, so printing the envelope escapes it: an event
    // {"process_id":42} leaves as "message":"{\"process_id\":42}", and a receiver has to parse
    // twice.
    report_add_string(envelope, "message", message);

    int32_t result = 0;
    *text = cJSON_PrintUnformatted(envelope);
    if (*text == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "print upload_obj failed. error: %s", strerror(errno));
        result = -1;
    }
    // Reached whether or not printing worked; *text is the only allocation that outlives the call.
    free(message);
    cJSON_Delete(envelope);
    return result;
}

int32_t package_upload_msg(const upload_variant *variant, process_info *proc, char **text)
{
    *text = NULL;
    process_info parent;
    memset(&parent, 0, sizeof parent);
    /* Filled by the host-state plugin; not cleared before the call. */
    log_ctm_header header;

    // Fetched before any JSON is built, so a failure can return at once with nothing to release
    // and *text still null.
    int32_t result = get_log_ctm_header(&header);
    if (result != 0) {
        OBX_LOG(OBX_LOG_ERROR, "get_log_ctm_header failed, error: %d", result);
        return result;
    }
    // A missing parent does not stop the report. With the zeroed record the process event carries
    // parent_pid 0 and parent_pguid "0", since a zero ppid_flag selects the plain decimal form.
    if (get_process_info((uint32_t)proc->ppid, &parent) != 0) {
        OBX_LOG(OBX_LOG_WARN, "get [%d] parent process info error.", proc->pid);
        /* A failed lookup may have written part of the record. */
        memset(&parent, 0, sizeof parent);
    }
    cJSON *event = cJSON_CreateObject();
    // The result is 0 here although no text exists; send_report recognises this by the null text
    // and returns -1.
    if (event == NULL)
        return 0;
    // The body has no return value, so the event is wrapped with whatever items were added.
    variant->body(event, &header, proc, &parent, variant->ctx);

    result = create_upload_json(event, &header, variant->with_timestamp, text);
    if (result == -1)
        OBX_LOG(OBX_LOG_ERROR, "create json message error");
    OBX_LOG(OBX_LOG_DEBUG, "upload msg : %s", *text != NULL ? *text : "");
    // The envelope holds the event as printed text, so the object is no longer needed.
    cJSON_Delete(event);
    return result;
}

int32_t send_report(const upload_variant *variant, process_info *proc)
{
    char *text = NULL;
    int32_t result = package_upload_msg(variant, proc, &text);
    if (result == -1 || text == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "package upoload msg error");
        free(text);
        return result != 0 ? result : -1;
    }
    result = upload2mgr(text, (uint32_t)strlen(text));
    if (result < 0) {
        s_unspooled_total++;
        if (++s_unspooled_run == 1)
            OBX_LOG(OBX_LOG_ERROR, "upload2mgr failed.[%d]\n", result);
    } else if (s_unspooled_run > 0) {
        OBX_LOG(OBX_LOG_INFO, "upload2mgr takes reports again, %I64u report(s) not taken before",
                s_unspooled_run);
        s_unspooled_run = 0;
    }
    free(text);
    return result;
}

/* ---- Process event ------------------------------------------------------------ */

void create_proc_event_json(cJSON *event, const log_ctm_header *header,
                            const process_info *proc, const process_info *parent,
                            const api_info *api)
{
    MS_ASSERT(event != NULL, "event");
    MS_ASSERT(header != NULL, "log_ctm_header");
    MS_ASSERT(proc != NULL, "process_info");
    MS_ASSERT(parent != NULL, "parent process_info");
    MS_ASSERT(api != NULL, "api_info");
    char guid[GUID_TEXT_SIZE];
    char parent_guid[GUID_TEXT_SIZE];
    format_guid_text(proc, guid, sizeof guid);
    format_guid_text(parent, parent_guid, sizeof parent_guid);

    // Taken from the same header as the envelope's send_time, so the two values agree.
    report_add_string(event, "record_time", header->time_str);
    report_add_string(event, "event_id", api->event_id);
    report_add_string(event, "event_name", api->event_name);
    report_add_number(event, "process_id", (double)proc->pid);
    report_add_string(event, "process_guid", guid);
    report_add_string(event, "process_path", proc->path);
    report_add_string(event, "process_md5", proc->md5);
    report_add_string(event, "process_cmd_line", proc->cmd_line);
    report_add_string(event, "process_user_name", proc->user_name);
    report_add_string(event, "current_dir", proc->cur_path);
    // Comes from the looked-up parent record, not from proc->ppid, so it is 0 when the lookup
    // failed even though the parent's pid is known.
    report_add_number(event, "parent_pid", (double)parent->pid);
    report_add_string(event, "parent_pguid", parent_guid);
    report_add_string(event, "parent_ppath", parent->path);
    report_add_string(event, "parent_pmd5", parent->md5);
    report_add_string(event, "parent_pcmd_line", parent->cmd_line);
    report_add_string(event, "parent_papp_type", parent->papp_type);
    report_add_string(event, "parent_puser_name", parent->user_name);
    report_add_string(event, "parent_pgroup_name", parent->user_name);

    // Sent as an empty array, as nothing is added to it. If it cannot be created the event goes
    // out without the key; once attached it is freed together with the event.
    cJSON *trees = cJSON_CreateArray();
    if (trees == NULL) {
        OBX_LOG(OBX_LOG_WARN, "create tree info json fail");
        return;
    }
    cJSON_AddItemToObject(event, "proc_trees", trees);
}

// Adapts the process event to the event_body_fn signature by giving ctx its type back; ctx must be
// the api_info that upload_proc_info stored.
static void proc_event_body(cJSON *event, const log_ctm_header *header,
                            const process_info *proc, const process_info *parent, void *ctx)
{
    create_proc_event_json(event, header, proc, parent, (const api_info *)ctx);
}

int32_t upload_proc_info(process_info *proc_info, api_info *api)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    MS_ASSERT(api != NULL, "api_info");
    // The 0 leaves "send_timestamp" out of the envelope. The variant can live on the stack because
    // send_report uses it only during the call.
    upload_variant variant = {0, proc_event_body, api};
    int32_t result = send_report(&variant, proc_info);
    OBX_LOG(OBX_LOG_DEBUG, "upload proc info ret: %d", result);
    return result;
}
