/* Local event history (see history.h). */
#include "history.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define HISTORY_BASE "events"

struct upload_history {
    std::string who;
    std::string dir;
    jsonl_limits lim;
    jsonl_files *files; /* null until opened, and after a failed write closed it */
    uint64_t written;   /* records recorded since the start */
    uint64_t not_written; /* delivered records that could not be recorded */
    uint64_t failing_since; /* not_written when the present outage began */
    int failing;
    char last_error[UPLOAD_ERR_TEXT];
};

void upload_history_limits(ini_file *ini, jsonl_limits *lim)
{
    lim->max_bytes = (uint64_t)upload_setting_number(ini, "history", "max_mib") << 20;
    lim->keep = (int)upload_setting_number(ini, "history", "keep");
    lim->sync = 0; /* a copy: it must not slow delivery down */
}

/* The first failure of an outage is the operator's to see; the rest are
 * counted until a write succeeds again. */
static void failed(upload_history *h, uint64_t records, const char *why)
{
    snprintf(h->last_error, sizeof h->last_error, "%s", why);
    if (!h->failing) {
        h->failing = 1;
        h->failing_since = h->not_written;
        OBX_LOG_CONSOLE(OBX_LOG_WARN, "%s: local history in %s: %s; delivery goes on, the "
                        "envelopes not recorded are counted until a write succeeds",
                        h->who.c_str(), h->dir.c_str(), why);
    }
    h->not_written += records;
}

static int ensure_open(upload_history *h)
{
    if (h->files)
        return 0;
    char err[UPLOAD_ERR_TEXT] = "";
    h->files = jsonl_files_open(h->dir.c_str(), HISTORY_BASE, &h->lim, err, sizeof err);
    if (h->files)
        return 0;
    failed(h, 0, err[0] ? err : "cannot open");
    return -1;
}

upload_history *upload_history_open(const char *who, const char *dir, ini_file *ini)
{
    if (upload_setting_number(ini, "history", "enabled") == 0)
        return nullptr;
    upload_history *h = new upload_history();
    h->who = who;
    h->dir = dir;
    upload_history_limits(ini, &h->lim);
    if (ensure_open(h) == 0)
        OBX_LOG(OBX_LOG_INFO, "%s: delivered envelopes are also kept in %s/%s.jsonl "
                "(%I64u MiB, %d file(s))", who, dir, HISTORY_BASE,
                (unsigned long long)(h->lim.max_bytes >> 20), h->lim.keep);
    return h;
}

void upload_history_close(upload_history *h)
{
    if (!h)
        return;
    jsonl_files_close(h->files);
    delete h;
}

void upload_history_add(upload_history *h, const upload_record *recs, uint32_t n,
                        const uint8_t *acked)
{
    if (!h)
        return;
    uint64_t chosen = 0;
    for (uint32_t i = 0; i < n; i++)
        chosen += acked[i] == 1;
    if (chosen == 0)
        return;
    if (ensure_open(h) != 0) {
        h->not_written += chosen;
        return;
    }
    uint8_t *done = (uint8_t *)calloc(n, 1);
    char err[UPLOAD_ERR_TEXT] = "";
    int32_t rc = jsonl_files_append(h->files, recs, n, acked, done, err, sizeof err);
    uint64_t ok = 0;
    for (uint32_t i = 0; done && i < n; i++)
        ok += done[i];
    free(done);
    h->written += ok;
    if (rc != 0) {
        failed(h, chosen - ok, err[0] ? err : "cannot write");
        /* Opened afresh at the next batch: the file may have been replaced. */
        jsonl_files_close(h->files);
        h->files = nullptr;
        return;
    }
    if (h->failing) {
        h->failing = 0;
        OBX_LOG_CONSOLE(OBX_LOG_INFO, "%s: local history written again; %I64u delivered "
                        "envelope(s) were not recorded meanwhile", h->who.c_str(),
                        (unsigned long long)(h->not_written - h->failing_since));
    }
}

void upload_history_status(const upload_history *h, cJSON *status)
{
    cJSON_AddStringToObject(status, "history", h ? HISTORY_BASE ".jsonl" : "off");
    cJSON_AddNumberToObject(status, "history_written", h ? (double)h->written : 0);
    cJSON_AddNumberToObject(status, "history_not_written", h ? (double)h->not_written : 0);
    cJSON_AddStringToObject(status, "history_last_error", h && h->failing ? h->last_error : "");
}
