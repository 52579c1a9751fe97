/* kvo-ctl status, upload part: the counters each upload plugin's sender
 * writes to its status file after every round (var/upload/status.json for
 * events, var/upload/files_status.json for dumps). The files are read, not
 * asked for over the socket, so the counters are there also while the agent
 * is stopped; "as of" says how old they are. */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <string>

#include "kvo_ctl.h"


std::string ctl_local_time(int64_t ms)
{
    time_t t = (time_t)(ms / 1000);
    struct tm tm;
    char buf[32];
    if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return "?";
    return buf;
}

namespace {

/* A counter as an integer text; "?" when the key is missing or no number. */
std::string count_of(const cJSON *o, const char *key)
{
    // A missing key gives NULL, which cJSON_IsNumber answers with false, so the tests after it
    // never dereference NULL.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (!cJSON_IsNumber(v) || v->valuedouble < 0 || !isfinite(v->valuedouble))
        return "?";
    char buf[32];
    // cJSON keeps numbers as doubles; "%.0f" prints them without exponent or fraction.
    snprintf(buf, sizeof buf, "%.0f", v->valuedouble);
    return buf;
}

std::string next_retry(const cJSON *o, int64_t now_ms)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, "next_retry_ms");
    if (!cJSON_IsNumber(v) || v->valuedouble <= 0)
        return "none";
    int64_t at = (int64_t)v->valuedouble;
    char in[48];
    if (at <= now_ms)
        snprintf(in, sizeof in, "due");
    else
        snprintf(in, sizeof in, "in %.1f s", (double)(at - now_ms) / 1000.0);
    return ctl_local_time(at) + " (" + in + ")";
}

} // namespace

std::string ctl_upload_status_line(const char *label, const char *rel, int read_rc,
                                   const std::string &text, const std::string &err,
                                   int64_t now_ms)
{
    std::string head = std::string(label) + ": ";
    if (read_rc == ENOENT)
        return head + "has not run (no " + rel + ")";
    if (read_rc != 0)
        return head + "status unreadable: " + err;
    cJSON *o = cJSON_Parse(text.c_str());
    if (!cJSON_IsObject(o)) {
        cJSON_Delete(o);
        return head + "status unreadable: " + rel + " is not a JSON object";
    }
    const cJSON *sink = cJSON_GetObjectItemCaseSensitive(o, "sink");
    const cJSON *last = cJSON_GetObjectItemCaseSensitive(o, "last_error");
    const cJSON *upd = cJSON_GetObjectItemCaseSensitive(o, "updated_ms");
    std::string line = head + "sink " + (cJSON_IsString(sink) ? sink->valuestring : "?") +
                       ", queued " + count_of(o, "queued") + " (" + count_of(o, "queued_bytes") +
                       " bytes), sent " + count_of(o, "sent") + ", dropped " +
                       count_of(o, "dropped");
    /* The file-upload plugin's dumps not sent again (their content was
     * delivered before); the events' status has no such counter. */
    if (cJSON_GetObjectItemCaseSensitive(o, "skipped") != nullptr)
        line += ", skipped " + count_of(o, "skipped") + " (already sent)";
    /* The local copy of what HTTPS or Kafka delivered, and the envelopes
     * it could not record; the file sink and the dumps' status have none. */
    const cJSON *hist = cJSON_GetObjectItemCaseSensitive(o, "history");
    if (cJSON_IsString(hist)) {
        line += std::string(", local history ") + hist->valuestring;
        const cJSON *lost = cJSON_GetObjectItemCaseSensitive(o, "history_not_written");
        const cJSON *herr = cJSON_GetObjectItemCaseSensitive(o, "history_last_error");
        if (cJSON_IsNumber(lost) && lost->valuedouble > 0) {
            line += " (" + count_of(o, "history_not_written") + " not written";
            if (cJSON_IsString(herr) && herr->valuestring[0])
                line += std::string(", failing: \"") + herr->valuestring + "\"";
            line += ")";
        }
    }
    /* Records the spool refused (a full disk, say), with the last errno
     * text and when; entries set aside and damaged records passed over at
     * the spool's open only when there were any. Older status files have
     * none of these. */
    if (cJSON_GetObjectItemCaseSensitive(o, "write_failures") != nullptr) {
        line += ", spool write failures " + count_of(o, "write_failures");
        const cJSON *we = cJSON_GetObjectItemCaseSensitive(o, "last_write_error");
        const cJSON *wt = cJSON_GetObjectItemCaseSensitive(o, "last_write_error_ms");
        if (cJSON_IsString(we) && we->valuestring[0]) {
            line += std::string(" (last \"") + we->valuestring + "\"";
            if (cJSON_IsNumber(wt) && wt->valuedouble > 0)
                line += " at " + ctl_local_time((int64_t)wt->valuedouble);
            line += ")";
        }
    }
    static const struct {
        const char *key, *label;
    } at_open[] = {
        {"set_aside", "foreign entries set aside"},
        {"damaged_skipped", "damaged records passed over"},
    };
    for (const auto &a : at_open) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, a.key);
        if (cJSON_IsNumber(v) && v->valuedouble > 0)
            line += std::string(", ") + a.label + " " + count_of(o, a.key);
    }
    line += ", failures " + count_of(o, "failures") + ", last error ";
    if (cJSON_IsString(last) && last->valuestring[0])
        line += std::string("\"") + last->valuestring + "\"";
    else
        line += "none";
    line += ", next retry " + next_retry(o, now_ms);
    if (cJSON_IsNumber(upd) && upd->valuedouble > 0)
        line += ", as of " + ctl_local_time((int64_t)upd->valuedouble);
    cJSON_Delete(o);
    return line;
}
