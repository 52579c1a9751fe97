/* The scan strategy (windows_strategy.ini): which processes the agent's walk
 * scans, which mappings are read and how, window geometry, limits, progress
 * and throttle. Every key has a default; a bad value is logged and replaced
 * by the default, a value out of range is clamped to the range.
 *
 * The file is read by the agent's settings reader (libobxbase), as every
 * other settings file: no line-length limit, so a long exclude list is read
 * whole, and no inline comments, so a value is taken as written. Section and
 * key names are matched without regard to case. */
#include "md_internal.h"

#include "host/obx_settings.h"
#include "host/obxbase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

// Turns settings text into a ready md_strategy. Loading starts from the defaults, passes each key
// found in the file through one shared handler, then corrects the window geometry and copies the
// result over the caller's struct. Setting a single key takes the same path, but starts from the
// caller's current values. Both work on a private copy, so the caller's struct changes only once
// the new values are complete. Sizes are held in bytes, while the keys give them in KiB or MiB.
static const uint64_t KIB = 1024, MIB = 1024 * 1024;
/* The agent dumps whole windows; a window with its overlap stays below this. */
static const uint64_t MAX_BLOCK = 5 * MIB;

void md_strategy_defaults(md_strategy *s)
{
    s->include.clear();
    s->exclude.clear();
    s->file_mappings = MD_FILES_MODIFIED;
    s->read_swapped = 1;
    s->max_region_bytes = 65536 * MIB;
    s->window_bytes = 4096 * KIB;
    s->overlap_bytes = 64 * KIB;
    s->threads = 4;
    s->fast_mode = 1;
    s->prefilter = 1;
    s->max_process_bytes = 8192 * MIB;
    s->max_process_seconds = 600;
    s->progress_bytes = 64 * MIB;
    s->progress_ms = 10000;
    s->max_cpu_percent = 100;
    s->match_timeout_seconds = 60;
    s->digest_table_bytes = 4096 * KIB;
    s->jvm_inventory = 1;
    s->report_string_matches = 0;
}

// Replaces the list rather than adding to it: a repeated key keeps only its last value, and an
// empty value empties the list. "a; b c ;;" gives "a" and "b c".
static void split_patterns(const char *text, std::vector<std::string> *out)
{
    out->clear();
    std::string cur;
    for (const char *p = text;; p++) {
        // The terminator is handled like a separator, so the last pattern is stored without
        // needing a closing semicolon.
        if (*p == ';' || *p == '\0') {
            size_t a = cur.find_first_not_of(" \t");
            size_t b = cur.find_last_not_of(" \t");
            // A piece that is empty or only blanks has no first character to find and is dropped.
            if (a != std::string::npos)
                out->push_back(cur.substr(a, b - a + 1));
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur += *p;
        }
    }
}

/* A numeric key: section, name, unit multiplier and its field; the bounds
 * (in the key's unit) and the reading are the settings table's
 * (host/obx_settings.h, file windows_strategy.ini). */
struct md_num_key {
    const char *section;
    const char *name;
    uint64_t unit;
    uint64_t md_strategy::*wide;   /* the field, when 64-bit */
    uint32_t md_strategy::*narrow; /* the field, when 32-bit */
};

#define MD_KEY64(sec, name, unit, field) {sec, name, unit, &md_strategy::field, nullptr}
#define MD_KEY32(sec, name, unit, field) {sec, name, unit, nullptr, &md_strategy::field}

static const md_num_key g_num_keys[] = {
    MD_KEY32("regions", "read_swapped", 1, read_swapped),
    MD_KEY64("regions", "max_region_mib", MIB, max_region_bytes),
    MD_KEY64("scan", "window_kib", KIB, window_bytes),
    MD_KEY64("scan", "overlap_kib", KIB, overlap_bytes),
    MD_KEY32("scan", "threads", 1, threads),
    MD_KEY32("scan", "fast_mode", 1, fast_mode),
    MD_KEY32("scan", "prefilter", 1, prefilter),
    MD_KEY32("scan", "match_timeout_seconds", 1, match_timeout_seconds),
    MD_KEY64("scan", "digest_table_kib", KIB, digest_table_bytes),
    MD_KEY64("limits", "max_process_mib", MIB, max_process_bytes),
    MD_KEY32("limits", "max_process_seconds", 1, max_process_seconds),
    MD_KEY32("limits", "max_cpu_percent", 1, max_cpu_percent),
    MD_KEY64("progress", "progress_mib", MIB, progress_bytes),
    MD_KEY32("progress", "progress_ms", 1, progress_ms),
    MD_KEY32("jvm", "class_inventory", 1, jvm_inventory),
    MD_KEY32("report", "string_matches", 1, report_string_matches),
};

static uint64_t current(const md_strategy *s, const md_num_key &k)
{
    return (k.wide != nullptr ? s->*k.wide : (uint64_t)(s->*k.narrow)) / k.unit;
}

// Expects a value already clamped, which keeps the product in range: the largest, 2^24 MiB, is
// 2^44 bytes.
static void store(md_strategy *s, const md_num_key &k, uint64_t v)
{
    if (k.wide != nullptr)
        s->*k.wide = v * k.unit;
    else
        s->*k.narrow = (uint32_t)(v * k.unit);
}

struct md_strategy_parse {
    md_strategy *s;
    const char *path;
};

static int on_strategy_key(void *user, const char *section, const char *name, const char *value)
{
    md_strategy_parse *ctx = (md_strategy_parse *)user;
    md_strategy *s = ctx->s;
    if (strcasecmp(section, "process") == 0 && strcasecmp(name, "include") == 0) {
        split_patterns(value, &s->include);
        return 1;
    }
    if (strcasecmp(section, "process") == 0 && strcasecmp(name, "exclude") == 0) {
        split_patterns(value, &s->exclude);
        return 1;
    }
    if (strcasecmp(section, "regions") == 0 && strcasecmp(name, "file_mappings") == 0) {
        static const char *names[] = {"modified", "all", "none"};
        for (int i = 0; i < 3; i++) {
            if (strcasecmp(value, names[i]) == 0) {
                s->file_mappings = i;
                return 1;
            }
        }
        MD_LOG(MD_LOG_WARN, "strategy %s: file_mappings \"%s\" is not modified, all or none; using modified",
               ctx->path, value);
        s->file_mappings = MD_FILES_MODIFIED;
        return 1;
    }
    for (const md_num_key &k : g_num_keys) {
        if (strcasecmp(section, k.section) != 0 || strcasecmp(name, k.name) != 0)
            continue;
        const obx_setting *t = obx_setting_find("windows_strategy.ini", k.section, k.name);
        int64_t v = 0;
        const char *why = nullptr;
        if (t == nullptr || obx_setting_read(t, value, (int64_t)current(s, k), &v, &why) != 0) {
            if (why != nullptr && strcmp(why, "is not a number") == 0)
                MD_LOG(MD_LOG_WARN, "strategy %s: [%s] %s = \"%s\" is not a number; default kept",
                       ctx->path, section, name, value);
            else if (t != nullptr)
                MD_LOG(MD_LOG_WARN, "strategy %s: [%s] %s = %s out of range %llu..%llu; using %llu",
                       ctx->path, section, name, value, (unsigned long long)t->lo,
                       (unsigned long long)t->hi, (unsigned long long)v);
        }
        store(s, k, (uint64_t)v);
        return 1;
    }
    MD_LOG(MD_LOG_WARN, "strategy %s: unknown key [%s] %s ignored", ctx->path, section, name);
    return 1;
}

/* Window and overlap stay page-aligned, the overlap at most half a window,
 * and a window with its overlap below the 5 MiB block limit. */
static void fix_geometry(md_strategy *s)
{
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    s->window_bytes -= s->window_bytes % page;
    // With 16 KiB pages, window_kib = 16 is raised to 64 KiB here.
    if (s->window_bytes < 4 * page)
        s->window_bytes = 4 * page;
    s->overlap_bytes -= s->overlap_bytes % page;
    // Half a window need not be page-aligned. With 4 KiB pages, a 20 KiB window has a 10 KiB half,
    // so a 64 KiB overlap becomes 8 KiB.
    if (s->overlap_bytes > s->window_bytes / 2)
        s->overlap_bytes = s->window_bytes / 2 - (s->window_bytes / 2) % page;
    if (s->window_bytes + s->overlap_bytes >= MAX_BLOCK)
        s->overlap_bytes = MAX_BLOCK - page - s->window_bytes;
    // Rounding down can leave zero, as a 4 KiB overlap does with 16 KiB pages. One page still fits
    // in half of the smallest window.
    if (s->overlap_bytes < page)
        s->overlap_bytes = page;
}

// Returns MD_OK even when the key or value was rejected; the log is the only sign. Geometry is
// corrected on each call, so an overlap reduced by a small window stays reduced when the window
// grows again.
int32_t md_strategy_set(md_strategy *s, const char *section, const char *key, const char *value)
{
    md_strategy next = *s;
    md_strategy_parse ctx = {&next, "(set)"};
    on_strategy_key(&ctx, section, key, value);
    fix_geometry(&next);
    *s = next;
    return MD_OK;
}

// Adapts the argument order: the walker passes user last, the handler takes it first.
static void walk_strategy_key(const char *section, const char *name, const char *value, void *user)
{
    on_strategy_key(user, section, name, value);
}

// Keys missing from the file return to their defaults, not to what *s held before. If the file
// cannot be opened, *s is untouched and MD_ERR_FILE is returned.
int32_t md_strategy_load(md_strategy *s, const char *path)
{
    md_strategy next;
    md_strategy_defaults(&next);
    md_strategy_parse ctx = {&next, path};
    char why[256];
    ini_file *ini = ini_file_open(path, why, sizeof why);
    if (ini == nullptr) {
        MD_LOG(MD_LOG_ERROR, "strategy %s %s", path, why);
        return MD_ERR_FILE;
    }
    ini_file_walk(ini, walk_strategy_key, &ctx);
    // Must be read before the file is freed. A malformed line only warns, and the load still
    // succeeds.
    int broken = ini_file_error_line(ini);
    ini_file_free(ini);
    if (broken > 0)
        MD_LOG(MD_LOG_WARN, "strategy %s: line %d is not a section, a key = value or a comment; "
               "ignored (the first such line)", path, broken);
    // Runs after the last key, so the order of window_kib and overlap_kib in the file does not
    // matter.
    fix_geometry(&next);
    *s = next;
    // Logged after clamping and alignment, so it shows the values in effect, which may differ from
    // those in the file.
    MD_LOG(MD_LOG_INFO,
           "strategy %s: window %llu KiB, overlap %llu KiB, threads %u, file mappings %s, "
           "limits %llu MiB / %u s, progress %llu MiB / %u ms, cpu %u%%, window table %llu KiB",
           path, (unsigned long long)(s->window_bytes / KIB), (unsigned long long)(s->overlap_bytes / KIB),
           s->threads, s->file_mappings == MD_FILES_ALL ? "all" : s->file_mappings == MD_FILES_NONE ? "none" : "modified",
           (unsigned long long)(s->max_process_bytes / MIB), s->max_process_seconds,
           (unsigned long long)(s->progress_bytes / MIB), s->progress_ms, s->max_cpu_percent,
           (unsigned long long)(s->digest_table_bytes / KIB));
    return MD_OK;
}
