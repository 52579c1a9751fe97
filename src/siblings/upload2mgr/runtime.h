/* What each upload plugin sets up on first use: its settings
 * (config/upload.ini), its spool under var/upload/, and the sender thread
 * with the sink its settings choose. Both plugins use this with their own
 * spool name, status file and sink chooser. */
#ifndef KVO_UPLOAD_RUNTIME_H
#define KVO_UPLOAD_RUNTIME_H

#include <limits.h>

#include "host_uuid.h"
#include "sender.h"
#include "sink.h"
#include "spool.h"

typedef const upload_sink_ops *(*upload_sink_chooser)(ini_file *ini, char *err, size_t err_size);

typedef struct upload_runtime {
    const char *plugin;  /* "upload2mgr": log directory var/log/agent/<plugin> */
    const char *spool_name; /* "events": files var/upload/events.* */
    const char *status_file; /* "status.json", in var/upload/ */
    upload_sink_chooser choose;
    void (*status_extra)(cJSON *status); /* the plugin's own status counters, or null */
    /* 1: envelopes delivered by a sink other than the file sink are also
     * kept in the local history ([history] of upload.ini, history.h). */
    int keeps_history;
    /* Filled by upload_runtime_start. */
    ini_file *ini;
    spool *sp;
    upload_sender *sender;
    const upload_sink_ops *sink;
    upload_history *history;
    char root[PATH_MAX / 2];
    char dir[PATH_MAX / 2 + 16];
    char status_path[PATH_MAX];
    char log_dir[PATH_MAX];
    char uuid[UPLOAD_UUID_TEXT];
    char sink_error[UPLOAD_ERR_TEXT];
} upload_runtime;

/* The spool's limits and the sender's batch and retry numbers from
 * [spool] of the settings (null: every one its default), checked and
 * logged as the start reads them. */
void upload_spool_limits(ini_file *ini, spool_limits *lim);
void upload_sender_numbers(ini_file *ini, upload_sender_config *cfg);

/* Reads the settings, opens the spool and starts the sender; the settings
 * stay loaded. 0, or -1 (logged) when the spool cannot be opened. */
int32_t upload_runtime_start(upload_runtime *rt);
/* Stops the sender (promptly: a transfer in progress is aborted) and closes
 * the spool. */
void upload_runtime_stop(upload_runtime *rt);

#endif
