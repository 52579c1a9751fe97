/* Recording what the scanner does (scan_stats.h), and the operator's lines:
 * one summary per walk and one line per detection, both on the agent's
 * stderr as well as in the log. */
#include "scan_stats.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "host/obxbase.h"
#include "mem_trojans.h"
#include "platform/win32.h"

scan_stats g_scan_stats;

const char *const k_skip_reason_names[SKIP_REASONS] = {
    "no_record", "no_cmdline", "white_list", "too_young", "not_executable", "scan_cache",
};

/* The same reasons in the summary line's words. */
static const char *const k_skip_reason_words[SKIP_REASONS] = {
    "no record", "no command line", "white list", "too young", "not executable", "in scan cache",
};

static uint64_t skipped_total(const scan_counts *c)
{
    uint64_t n = 0;
    for (int i = 0; i < SKIP_REASONS; i++)
        n += c->skipped[i];
    return n;
}

/* Counts into the lifetime figures and, while a walk is under way and the
 * event belongs to it, into the walk's. */
#define STATS_COUNT(field, in_walk)                                            \
    do {                                                                       \
        g_scan_stats.life.field++;                                             \
        if (g_scan_stats.walk_open && (in_walk))                               \
            g_scan_stats.current.counts.field++;                               \
    } while (0)

void stats_worker_started(int32_t ok)
{
    scan_stats *st = &g_scan_stats;
    st->starts++;
    st->running = ok ? 1 : 0;
    st->start_failed = ok ? 0 : 1;
    st->started_wall = kvo_wall_time();
    st->stopped_wall = ok ? 0 : st->started_wall;
    st->next_walk_wall = 0;
    st->walk_open = 0;
    st->walk_scanning = 0;
    stats_write_files();
}

void stats_worker_stopped(void)
{
    g_scan_stats.running = 0;
    g_scan_stats.stopped_wall = kvo_wall_time();
    g_scan_stats.next_walk_wall = 0;
    int was_open = g_scan_stats.walk_open;
    stats_walk_check_end(1, 1);
    if (!was_open)
        stats_write_files();
}

void stats_snapshot_timer(uint32_t period_ms)
{
    g_scan_stats.next_walk_wall = kvo_wall_time() + (int64_t)(period_ms / 1000u);
}

#define STATS_ADD(field, n, in_walk)                                           \
    do {                                                                       \
        g_scan_stats.life.field += (n);                                        \
        if (g_scan_stats.walk_open && (in_walk))                               \
            g_scan_stats.current.counts.field += (n);                          \
    } while (0)

void stats_walk_begin(void)
{
    scan_stats *st = &g_scan_stats;
    if (st->walk_open)
        return;
    memset(&st->current, 0, sizeof st->current);
    st->current.start_wall = kvo_wall_time();
    st->current.start_ms = get_uptime_msec();
    st->walk_open = 1;
}

void stats_walk_listed(void) { STATS_COUNT(listed, 1); }

void stats_walk_queued(void) { STATS_COUNT(queued, 1); }

void stats_walk_skipped(int reason)
{
    if (reason < 0 || reason >= SKIP_REASONS)
        return;
    g_scan_stats.life.skipped[reason]++;
    if (g_scan_stats.walk_open && (reason != SKIP_SCAN_CACHE || g_scan_stats.walk_scanning))
        g_scan_stats.current.counts.skipped[reason]++;
}

static void log_walk_summary(const walk_figures *w)
{
    const scan_counts *c = &w->counts;
    char reasons[512];
    size_t n = 0;
    reasons[0] = '\0';
    for (int i = 0; i < SKIP_REASONS && n < sizeof reasons; i++) {
        int k = snprintf(reasons + n, sizeof reasons - n, "%s%s %llu", i ? ", " : "",
                         k_skip_reason_words[i], (unsigned long long)c->skipped[i]);
        if (k < 0)
            break;
        n += (size_t)k;
    }
    char next[64] = "not scheduled";
    if (g_scan_stats.next_walk_wall > 0 && g_scan_stats.running)
        snprintf(next, sizeof next, "in %lld s",
                 (long long)(g_scan_stats.next_walk_wall > w->end_wall
                                 ? g_scan_stats.next_walk_wall - w->end_wall
                                 : 0));
    OBX_LOG_CONSOLE(OBX_LOG_INFO,
                    "walk %s in %I64u ms: listed %I64u, skipped %I64u (%s), queued %I64u, "
                    "scanned %I64u, failed %I64u, detected %I64u, suppressed %I64u; windows %I64u, "
                    "to libyara %I64u (%I64u with only the ungated rules); next walk %s",
                    w->finished ? "done" : "cut short by a stop", w->duration_ms, c->listed,
                    skipped_total(c), reasons, c->queued, c->scanned, c->failed, c->detected,
                    c->suppressed, c->windows, c->windows_libyara, c->windows_ungated, next);
}

void stats_walk_check_end(int snapshot_held, uint32_t queued)
{
    scan_stats *st = &g_scan_stats;
    if (!st->walk_open)
        return;
    /* Processes still to walk or to scan: under way, unless the worker has
     * stopped, which cuts the walk short. */
    int left = snapshot_held || queued > 0;
    if (left && st->running)
        return;
    walk_figures *w = &st->current;
    w->finished = !left;
    w->end_wall = kvo_wall_time();
    uint64_t now = get_uptime_msec();
    w->duration_ms = now > w->start_ms ? now - w->start_ms : 0;
    st->last = *w;
    st->has_last = 1;
    st->walk_open = 0;
    st->walks++;
    log_walk_summary(w);
    stats_write_files();
}

int32_t stats_matched_rules(char *out, size_t size)
{
    int32_t n = 0;
    size_t len = 0;
    if (size > 0)
        out[0] = '\0';
    for (int32_t i = 0; i < g_detection_info.count; i++) {
        if (!mt_record_matches(&g_detection_info, i))
            continue;
        const md_detection_record *r = &g_detection_info.records[i];
        if (len < size) {
            int k = snprintf(out + len, size - len, "%s%.*s:%u", n ? "," : "",
                             (int)sizeof r->rule_id, r->rule_id, (unsigned)r->score);
            if (k > 0)
                len += (size_t)k;
        }
        n++;
    }
    return n;
}

/* Keeps the detection as the last one and names it to the operator. */
static void note_detection(const process_info *proc, int reported, int32_t report_rc)
{
    detection_note *d = &g_scan_stats.detection;
    d->wall = kvo_wall_time();
    d->pid = proc->pid;
    d->reported = reported;
    snprintf(d->path, sizeof d->path, "%s", proc->path);
    stats_matched_rules(d->rules, sizeof d->rules);
    g_scan_stats.has_detection = 1;
    const char *outcome = reported ? "reported"
                          : report_rc != 0
                              ? "the report was not taken by the upload plugin (see this log)"
                              : "not reported again (reported within filter_interval_time)";
    OBX_LOG_CONSOLE(OBX_LOG_WARN, "detection: pid %d path %s rules %s: %s", proc->pid, proc->path,
                    d->rules, outcome);
}

void stats_scan_done(const process_info *proc, int32_t value, int32_t report_rc)
{
    int in_walk = g_scan_stats.walk_scanning;
    STATS_COUNT(scanned, in_walk);
    /* The engine's windows: how many libyara matched, and with which rules. */
    const md_scan_stats *k = &g_mt_scan.figures;
    uint64_t settled = k->windows_prefiltered + k->windows_reused;
    STATS_ADD(windows, k->windows_scanned, in_walk);
    STATS_ADD(windows_libyara, k->windows_scanned > settled ? k->windows_scanned - settled : 0, in_walk);
    STATS_ADD(windows_ungated, k->windows_ungated, in_walk);
    memset(&g_mt_scan.figures, 0, sizeof g_mt_scan.figures);
    if (value == -1) {
        STATS_COUNT(failed, in_walk);
        return;
    }
    if (value == 1) {
        if (report_rc == 0) {
            STATS_COUNT(detected, in_walk);
        } else {
            STATS_COUNT(report_failed, in_walk);
        }
        note_detection(proc, report_rc == 0, report_rc);
        stats_write_files();
        return;
    }
    /* Nothing to report: a match the resend filter held back still is a
     * detection the operator should know of. */
    char rules[STATS_RULES_LEN];
    if (mt_summary_is_of(proc) && stats_matched_rules(rules, sizeof rules) > 0) {
        STATS_COUNT(suppressed, in_walk);
        note_detection(proc, 0, 0);
        stats_write_files();
    }
}

/* MD5 of the file's bytes as 32 hex characters; "" when it cannot be read. */
static void file_md5(const char *path, char out[33])
{
    out[0] = '\0';
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    obx_md5_ctx ctx;
    if (obx_md5_init(&ctx) != 0) {
        close(fd);
        return;
    }
    char buf[65536];
    ssize_t n;
    int ok = 1;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = 0;
            break;
        }
        obx_md5_update(&ctx, buf, (uint32_t)n);
    }
    close(fd);
    unsigned char digest[16];
    obx_md5_final(&ctx, digest);
    if (!ok)
        return;
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

void stats_rules_loaded(int32_t rc, const char *rules_path, int32_t count)
{
    rules_facts *r = &g_scan_stats.rules;
    r->load_rc = rc;
    r->loaded = rc == 0 ? 1 : 0;
    r->count = rc == 0 ? count : 0;
    r->load_wall = kvo_wall_time();
    /* Named without the template's "bin/.." for the operator. */
    char real[PATH_MAX];
    const char *shown = rules_path != NULL && realpath(rules_path, real) != NULL ? real
                        : rules_path != NULL                                   ? rules_path
                                                                               : "";
    snprintf(r->source, sizeof r->source, "%.*s", (int)sizeof r->source - 1, shown);
    if (rc == 0 && rules_path != NULL)
        file_md5(rules_path, r->md5);
    else
        r->md5[0] = '\0';
    if (rc == 0)
        OBX_LOG(OBX_LOG_INFO, "rules in force: %d from %s, md5 %s", count, r->source, r->md5);
}
