/* The scanner's figures as JSON (the status block and the state file) and
 * as a Prometheus text file for the node exporter's textfile collector;
 * both files are replaced whole, so a reader never sees half of one. */
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "config.h"
#include "host/obxbase.h"
#include "kvo_version.h"
#include "mem_scan_impl.h"
#include "platform/win32.h"
#include "scan_stats.h"

#define STATE_DIR_TEMPLATE "@/../var/data"
#define STATE_FILE_TEMPLATE STATE_DIR_TEMPLATE "/mem_scan_state.json"
#define METRICS_DIR_TEMPLATE "@/../var/metrics"
#define METRICS_FILE_NAME "kvo_mem_scan.prom"
#define METRICS_TEXT_MAX 16384

/* ---- JSON ---------------------------------------------------------------- */

static void add_u64(cJSON *o, const char *name, uint64_t v) { cJSON_AddNumberToObject(o, name, (double)v); }

static cJSON *counts_json(const scan_counts *c)
{
    cJSON *o = cJSON_CreateObject();
    add_u64(o, "listed", c->listed);
    cJSON *skipped = cJSON_AddObjectToObject(o, "skipped");
    for (int i = 0; i < SKIP_REASONS; i++)
        add_u64(skipped, k_skip_reason_names[i], c->skipped[i]);
    add_u64(o, "queued", c->queued);
    add_u64(o, "scanned", c->scanned);
    add_u64(o, "failed", c->failed);
    add_u64(o, "detected", c->detected);
    add_u64(o, "suppressed", c->suppressed);
    add_u64(o, "report_failed", c->report_failed);
    add_u64(o, "windows", c->windows);
    add_u64(o, "windows_libyara", c->windows_libyara);
    add_u64(o, "windows_ungated", c->windows_ungated);
    return o;
}

static cJSON *walk_json(const walk_figures *w, int ended)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "started", (double)w->start_wall);
    if (ended) {
        cJSON_AddNumberToObject(o, "ended", (double)w->end_wall);
        add_u64(o, "duration_ms", w->duration_ms);
        cJSON_AddBoolToObject(o, "finished", w->finished);
    }
    cJSON_AddItemToObject(o, "counts", counts_json(&w->counts));
    return o;
}

/* The scan-API entries' counters of this start, as the protocol block
 * gives them. */
static cJSON *this_start_json(void)
{
    cJSON *a = cJSON_CreateArray();
    for (int32_t i = 0; i < g_api_table.api_num; i++) {
        const api_info *api = &g_api_table.api[i];
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "event_name", api->event_name);
        add_u64(o, "scan_sum", api->scan_sum);
        add_u64(o, "scan_threat_num", api->scan_threat_num);
        add_u64(o, "scan_fail_num", api->scan_fail_num);
        cJSON_AddItemToArray(a, o);
    }
    return a;
}

char *stats_state_json(const scan_stats *st, int64_t now)
{
    cJSON *o = cJSON_CreateObject();
    if (o == NULL)
        return NULL;
    cJSON_AddStringToObject(o, "version", KVO_VERSION);
    cJSON_AddNumberToObject(o, "agent_pid", (double)getpid());
    cJSON_AddNumberToObject(o, "written", (double)now);
    cJSON_AddBoolToObject(o, "running", st->running);
    cJSON_AddBoolToObject(o, "start_failed", st->start_failed);
    cJSON_AddNumberToObject(o, "starts", st->starts);
    cJSON_AddNumberToObject(o, "started", (double)st->started_wall);
    cJSON_AddNumberToObject(o, "stopped", (double)st->stopped_wall);
    cJSON_AddNumberToObject(o, "next_walk_due", (double)(st->running ? st->next_walk_wall : 0));
    if (st->walk_open)
        cJSON_AddItemToObject(o, "walk_under_way", walk_json(&st->current, 0));
    if (st->has_last)
        cJSON_AddItemToObject(o, "last_walk", walk_json(&st->last, 1));
    cJSON *life = counts_json(&st->life);
    add_u64(life, "walks", st->walks);
    cJSON_AddItemToObject(o, "lifetime", life);
    cJSON_AddItemToObject(o, "this_start", this_start_json());

    cJSON *rules = cJSON_AddObjectToObject(o, "rules");
    cJSON_AddBoolToObject(rules, "loaded", st->rules.loaded);
    cJSON_AddNumberToObject(rules, "count", st->rules.count);
    cJSON_AddStringToObject(rules, "md5", st->rules.md5);
    cJSON_AddNumberToObject(rules, "loaded_at", (double)st->rules.load_wall);
    cJSON_AddStringToObject(rules, "source", st->rules.source);
    cJSON_AddNumberToObject(rules, "load_result", st->rules.load_rc);

    if (st->has_detection) {
        cJSON *d = cJSON_AddObjectToObject(o, "last_detection");
        cJSON_AddNumberToObject(d, "time", (double)st->detection.wall);
        cJSON_AddNumberToObject(d, "pid", st->detection.pid);
        cJSON_AddStringToObject(d, "path", st->detection.path);
        cJSON_AddStringToObject(d, "rules", st->detection.rules);
        cJSON_AddBoolToObject(d, "reported", st->detection.reported);
    }
    char metrics[STATS_PATH_LEN];
    stats_metrics_path(g_settings.metrics_file, metrics, sizeof metrics);
    cJSON_AddStringToObject(o, "metrics_file", metrics);
    cJSON_AddStringToObject(o, "metrics_error", st->metrics_error);
    /* Texts from outside (paths) may hold bytes that are no UTF-8; the
     * printer copies them as they are, so the line is made valid here. */
    char *raw = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (raw == NULL)
        return NULL;
    char *clean = obx_utf8_sanitize(raw);
    free(raw);
    if (clean == NULL)
        return NULL;
    char *out = strdup(clean);
    FreeStr(clean);
    return out;
}

/* ---- Prometheus text ------------------------------------------------------ */

typedef struct text_out {
    char *buf;
    size_t size;
    size_t len;
    int cut;
} text_out;

static void put(text_out *t, const char *fmt, ...)
{
    if (t->cut)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->buf + t->len, t->size - t->len, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= t->size - t->len) {
        t->cut = 1;
        return;
    }
    t->len += (size_t)n;
}

static void head(text_out *t, const char *name, const char *type, const char *help)
{
    put(t, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

static void metric(text_out *t, const char *name, const char *type, const char *help, double v)
{
    head(t, name, type, help);
    put(t, "%s %.17g\n", name, v);
}

/* The per-reason or per-stage series of one metric. */
static void labelled(text_out *t, const char *name, const char *label, const char *value, double v)
{
    put(t, "%s{%s=\"%s\"} %.17g\n", name, label, value, v);
}

int stats_metrics_text(const scan_stats *st, char *out, size_t size)
{
    text_out t = {out, size, 0, 0};
    if (size == 0)
        return -1;
    out[0] = '\0';
    head(&t, "kvo_mem_scan_build_info", "gauge", "Version of the memory scanner, as a label.");
    labelled(&t, "kvo_mem_scan_build_info", "version", KVO_VERSION, 1);
    metric(&t, "kvo_mem_scan_up", "gauge",
           "1 while memory scanning runs, 0 while it is switched off or stopped.", st->running);
    metric(&t, "kvo_mem_scan_worker_starts_total", "counter",
           "Starts of the scanner's worker since the agent started.", st->starts);
    metric(&t, "kvo_mem_scan_worker_start_timestamp_seconds", "gauge",
           "When the scanner's worker last started.", (double)st->started_wall);
    metric(&t, "kvo_mem_scan_walks_total", "counter", "Process walks ended since the agent started.",
           (double)st->walks);
    const scan_counts *c = &st->life;
    metric(&t, "kvo_mem_scan_processes_listed_total", "counter",
           "Processes the walks listed.", (double)c->listed);
    head(&t, "kvo_mem_scan_processes_skipped_total", "counter",
         "Processes the walks passed over, by reason.");
    for (int i = 0; i < SKIP_REASONS; i++)
        labelled(&t, "kvo_mem_scan_processes_skipped_total", "reason", k_skip_reason_names[i],
                 (double)c->skipped[i]);
    metric(&t, "kvo_mem_scan_processes_queued_total", "counter",
           "Processes the filters accepted for scanning.", (double)c->queued);
    metric(&t, "kvo_mem_scan_scans_total", "counter", "Process scans made.", (double)c->scanned);
    metric(&t, "kvo_mem_scan_scan_failures_total", "counter",
           "Process scans that failed or were cut short.", (double)c->failed);
    metric(&t, "kvo_mem_scan_detections_total", "counter", "Detections reported.",
           (double)c->detected);
    metric(&t, "kvo_mem_scan_detections_suppressed_total", "counter",
           "Detections not reported again within filter_interval_time.", (double)c->suppressed);
    metric(&t, "kvo_mem_scan_report_failures_total", "counter",
           "Detections whose report the upload plugin did not take.", (double)c->report_failed);
    /* Windows of memory read, by what matched them: libyara with every rule,
     * libyara with only the ungated rules, or nothing (the literal prefilter
     * or the window table settled them). */
    head(&t, "kvo_mem_scan_windows_total", "counter",
         "Windows of memory read, by the rules they were matched with.");
    uint64_t ungated = c->windows_ungated <= c->windows_libyara ? c->windows_ungated : c->windows_libyara;
    labelled(&t, "kvo_mem_scan_windows_total", "matched_with", "every_rule",
             (double)(c->windows_libyara - ungated));
    labelled(&t, "kvo_mem_scan_windows_total", "matched_with", "ungated_rules", (double)ungated);
    labelled(&t, "kvo_mem_scan_windows_total", "matched_with", "none",
             (double)(c->windows >= c->windows_libyara ? c->windows - c->windows_libyara : 0));
    if (st->has_last) {
        const walk_figures *w = &st->last;
        metric(&t, "kvo_mem_scan_last_walk_end_timestamp_seconds", "gauge",
               "When the last walk ended.", (double)w->end_wall);
        metric(&t, "kvo_mem_scan_last_walk_duration_seconds", "gauge", "Length of the last walk.",
               (double)w->duration_ms / 1000.0);
        head(&t, "kvo_mem_scan_last_walk_processes", "gauge",
             "Processes of the last walk, by stage.");
        const struct {
            const char *stage;
            uint64_t v;
        } stages[] = {
            {"listed", w->counts.listed},         {"queued", w->counts.queued},
            {"scanned", w->counts.scanned},       {"failed", w->counts.failed},
            {"detected", w->counts.detected},     {"suppressed", w->counts.suppressed},
        };
        for (const auto &s : stages)
            labelled(&t, "kvo_mem_scan_last_walk_processes", "stage", s.stage, (double)s.v);
    }
    if (st->running && st->next_walk_wall > 0)
        metric(&t, "kvo_mem_scan_next_walk_timestamp_seconds", "gauge", "When the next walk is due.",
               (double)st->next_walk_wall);
    metric(&t, "kvo_mem_scan_rules_loaded", "gauge", "Rules in force (0: none loaded).",
           st->rules.loaded ? st->rules.count : 0);
    if (st->rules.loaded)
        metric(&t, "kvo_mem_scan_rules_load_timestamp_seconds", "gauge",
               "When the rules in force were loaded.", (double)st->rules.load_wall);
    if (st->has_detection)
        metric(&t, "kvo_mem_scan_last_detection_timestamp_seconds", "gauge",
               "When the last detection was made.", (double)st->detection.wall);
    return t.cut ? -1 : (int)t.len;
}

/* ---- Files ----------------------------------------------------------------- */

void stats_metrics_path(const char *setting, char *out, size_t size)
{
    char dir[STATS_PATH_LEN];
    if (setting == NULL || setting[0] == '\0') {
        dirutils_path_transform(METRICS_DIR_TEMPLATE, dir, sizeof dir);
        char real[PATH_MAX];
        snprintf(out, size, "%s/%s", realpath(dir, real) != NULL ? real : dir, METRICS_FILE_NAME);
        return;
    }
    struct stat sb;
    if (stat(setting, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        size_t n = strlen(setting);
        snprintf(out, size, "%s%s%s", setting, n > 0 && setting[n - 1] == '/' ? "" : "/",
                 METRICS_FILE_NAME);
        return;
    }
    snprintf(out, size, "%s", setting);
}

/* The metrics file's trouble is said once when it starts and once when it
 * ends, not at every walk. */
static void note_metrics_result(const char *path, int rc, const char *why)
{
    char *last = g_scan_stats.metrics_error;
    size_t size = sizeof g_scan_stats.metrics_error;
    if (rc == 0) {
        if (last[0] != '\0')
            OBX_LOG_CONSOLE(OBX_LOG_INFO, "metrics file %s written again", path);
        last[0] = '\0';
        return;
    }
    char now[sizeof g_scan_stats.metrics_error];
    snprintf(now, sizeof now, "%.*s", (int)sizeof now - 1, why);
    if (strcmp(now, last) != 0)
        OBX_LOG_CONSOLE(OBX_LOG_WARN, "metrics file %s not written: %s", path, why);
    snprintf(last, size, "%s", now);
}

static void write_metrics(void)
{
    char path[STATS_PATH_LEN];
    stats_metrics_path(g_settings.metrics_file, path, sizeof path);
    static char text[METRICS_TEXT_MAX];
    int len = stats_metrics_text(&g_scan_stats, text, sizeof text);
    char why[256] = "the metrics text does not fit";
    int rc = -1;
    /* Readable by others: the node exporter usually runs as its own user. */
    if (len >= 0)
        rc = obx_replace_file(path, text, (size_t)len, 0644, why, sizeof why);
    note_metrics_result(path, rc, why);
}

static void write_state(int64_t now)
{
    char dir[STATS_PATH_LEN];
    dirutils_path_transform(STATE_DIR_TEMPLATE, dir, sizeof dir);
    mkdir(dir, 0700); /* the caches make it too; the state may come first */
    char path[STATS_PATH_LEN];
    dirutils_path_transform(STATE_FILE_TEMPLATE, path, sizeof path);
    char *json = stats_state_json(&g_scan_stats, now);
    if (json == NULL)
        return;
    char why[256];
    size_t n = strlen(json);
    /* One line with its end, as a reader of lines expects. */
    char *line = (char *)malloc(n + 2);
    if (line != NULL) {
        memcpy(line, json, n);
        line[n] = '\n';
        line[n + 1] = '\0';
        if (obx_replace_file(path, line, n + 1, 0600, why, sizeof why) != 0)
            OBX_LOG(OBX_LOG_WARN, "state file %s not written: %s", path, why);
        free(line);
    }
    free(json);
}

void stats_write_files(void)
{
    int64_t now = kvo_wall_time();
    /* The default directory first: both files name the metrics file. */
    if (g_settings.metrics_file[0] == '\0') {
        char dir[STATS_PATH_LEN];
        dirutils_path_transform(METRICS_DIR_TEMPLATE, dir, sizeof dir);
        mkdir(dir, 0700);
    }
    write_state(now);
    write_metrics();
}
