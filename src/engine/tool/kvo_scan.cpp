/* kvo-scan: scans the named processes with the agent's detection engine and
 * its configuration, and prints one line per matched window and rule.
 *
 *   kvo-scan [--rules FILE] [--strategy FILE] [--storage FILE] [--json]
 *            [--no-throttle] [--set SECTION.KEY=VALUE] [--stats]
 *            [--repeat N] [-v] PID...
 *
 * Exit status: 0 every named process was scanned to the end and nothing
 * matched; 1 something matched; 2 an error (bad arguments, engine or rules
 * not loadable, a named process that could not be scanned at all); 3 a
 * process ended before or during its scan; 4 a scan was cut short by the
 * strategy's byte or time limit. 3 and 4 say that part of a process was not
 * read, so "nothing matched" would claim more than was looked at. With
 * several outcomes the first of 1, 2, 3, 4 in that order is the status. The
 * engine is bin/mdengine.so (mdengine.dll) beside this program, opened and called through
 * its exported API as the agent does. A scan under the strategy's CPU
 * throttle says so on stderr, so that a one-core figure is not taken for the
 * engine's speed. --repeat N scans the processes N times with one scanner
 * and prints each pass's cost: from the second pass on, windows unchanged
 * since the pass before come from the engine's window table. -v prints
 * under each hit what matched: each string match's address, identifier and
 * first bytes, as "yara -s" does (the engine keeps them only when asked). */
#include "engine/md_calls.h"

#include "host/obxbase.h"
#include "platform/install_root.h"
#include "kvo_version.h"

#include <cjson/cJSON.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <string>
#include <strings.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif
#include <time.h>
#include <unistd.h>
#include <vector>

#define EXIT_NOTHING_MATCHED 0
#define EXIT_MATCHED 1
#define EXIT_ERROR 2
#define EXIT_TARGET_ENDED 3
#define EXIT_CUT_SHORT 4

typedef md_engine_calls kvo_engine;

struct kvo_scan_ctx {
    bool json;
    bool bar;
    uint32_t pid;
    long matches;
    bool details;              /* -v: what matched, under each hit */
    const kvo_engine *engine;
    md_scanner_t scanner;
};

// Handed to the engine with the logger, and also read here: at trace level on_log adds the source
// position, and below it scan_pass hints at -v.
static int g_log_level = MD_LOG_WARN;

static void usage(FILE *out)
{
    fprintf(out,
            "usage: kvo-scan [options] PID...\n"
            "Scans the memory of the named processes with the agent's detection engine.\n"
            "\n"
            "  --rules FILE       rules (YARA source or compiled; default <root>/config/mmdt.db)\n"
            "  --strategy FILE    strategy (default <root>/config/windows_strategy.ini)\n"
            "  --storage FILE     rule storage settings (default <root>/config/md_storage.ini)\n"
            "  --json             one JSON object per matched window and rule\n"
            "  --no-throttle      no CPU throttle (also --throttle-off)\n"
            "  --set S.K=V        set strategy key K of section S, e.g. --set scan.threads=2\n"
            "  --stats            print each scan's figures to stderr\n"
            "  --repeat N         scan the processes N times in this run (1..1000) and print each\n"
            "                     pass's CPU seconds, wall time and MiB read and matched; windows\n"
            "                     unchanged since the pass before are not matched again\n"
            "  -v, --verbose      under each hit, what matched (\"0xADDRESS:$id: excerpt\" per\n"
            "                     string match, as yara -s prints them); log the engine's\n"
            "                     tracing too\n"
            "  -h, --help         this text\n"
            "  --version          print \"kvo-scan VERSION\" and exit 0\n"
            "\n"
            "Output: PID RULE_ID SCORE ADDRESS SIZE NAME per matched window and rule.\n"
            "Exit: 0 scanned to the end, nothing matched; 1 something matched; 2 error\n"
            "(a process not scanned at all); 3 a process ended before or during its scan;\n"
            "4 a scan cut short by limits.max_process_mib or limits.max_process_seconds.\n"
            "With several outcomes, the first of 1, 2, 3, 4.\n");
}

// Logger callback for the engine. Levels 0 to 3 index the names; any other value is printed as
// "log" instead of reading past the table.
static void on_log(int32_t level, const char *file, int32_t line, const char *message)
{
    static const char *names[] = {"error", "warning", "info", "trace"};
    const char *name = level >= 0 && level <= 3 ? names[level] : "log";
    if (g_log_level >= MD_LOG_TRACE)
        fprintf(stderr, "kvo-scan: %s: %s (%s:%d)\n", name, message, file, line);
    else
        fprintf(stderr, "kvo-scan: %s: %s\n", name, message);
}

// Redraws one stderr line in place: the leading carriage return overwrites the bar before it, and
// a newline is written for the last event alone, so that later output starts on a fresh line.
static void draw_bar(const kvo_scan_ctx *c, const md_progress_event *p, bool last)
{
    // With nothing to read the bar counts as full, which also avoids a division by zero. 3 of 8
    // units done gives 300 / 8 = 37 percent.
    int pct = p->span_total > 0 ? (int)(p->span_done * 100 / p->span_total) : 100;
    // More may be reported done than the total; without the cap fill could pass 40 and the figure
    // 100.
    if (pct > 100)
        pct = 100;
    // 40 cells and the terminating NUL. At 37 percent fill is 37 * 40 / 100 = 14, so 14 cells are
    // '#' and 26 are '.'.
    char bar[41];
    int fill = pct * 40 / 100;
    for (int i = 0; i < 40; i++)
        bar[i] = i < fill ? '#' : '.';
    bar[40] = '\0';
    fprintf(stderr, "\rpid %u [%s] %3d%% %llu MiB read", c->pid, bar, pct,
            (unsigned long long)(p->bytes_read >> 20));
    if (last)
        fprintf(stderr, "\n");
    fflush(stderr);
}

static const char *type_name(int32_t t)
{
    return t == 1 ? "webMemTrojan" : t == 2 ? "hackTool" : "unknown";
}

/* A match's first bytes as text: printable ASCII as it is, backslash and
 * quote escaped, \n \r \t, every other byte \xNN; "..." when the match is
 * longer than its excerpt. */
static std::string escaped_excerpt(const md_string_match &m)
{
    std::string out;
    for (uint32_t i = 0; i < m.excerpt_size && i < MD_EXCERPT_BYTES; i++) {
        uint8_t b = m.excerpt[i];
        if (b == '\\' || b == '"') {
            out += '\\';
            out += (char)b;
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b >= 0x20 && b < 0x7f) {
            out += (char)b;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    if (m.length > m.excerpt_size)
        out += "...";
    return out;
}

/* The string matches of the hit's rule in its window: one line each under
 * the hit's line, or a "strings" array in its JSON object. */
static void string_match_details(const kvo_scan_ctx *c, const md_block_event *ev, cJSON *json)
{
    (void)ev;
    md_string_match matches[MD_STRING_MATCHES_MAX];
    uint32_t count = 0;
    if (c->engine->get_string_matches(c->scanner, matches, MD_STRING_MATCHES_MAX, &count) != MD_OK ||
        count == 0)
        return;
    if (count > MD_STRING_MATCHES_MAX)
        count = MD_STRING_MATCHES_MAX;
    cJSON *list = json != nullptr ? cJSON_AddArrayToObject(json, "strings") : nullptr;
    for (uint32_t i = 0; i < count; i++) {
        const md_string_match &m = matches[i];
        std::string text = escaped_excerpt(m);
        if (json == nullptr) {
            printf("0x%llx:%s: %s\n", (unsigned long long)m.address, m.identifier, text.c_str());
            continue;
        }
        char addr[32];
        snprintf(addr, sizeof addr, "0x%llx", (unsigned long long)m.address);
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "identifier", m.identifier);
        cJSON_AddStringToObject(o, "address", addr);
        cJSON_AddNumberToObject(o, "length", m.length);
        cJSON_AddStringToObject(o, "excerpt", text.c_str());
        cJSON_AddItemToArray(list, o);
    }
}

/* The value of "key: value" on the block line that starts with key, when
 * the block is text of that form. */
static bool block_line(const md_mem_block *b, const char *key, std::string *value)
{
    const char *data = (const char *)b->data;
    size_t n = (size_t)b->size, klen = strlen(key);
    for (size_t at = 0; at < n;) {
        const char *nl = (const char *)memchr(data + at, '\n', n - at);
        size_t end = nl != nullptr ? (size_t)(nl - data) : n;
        if (end - at > klen && memcmp(data + at, key, klen) == 0) {
            *value = std::string(data + at + klen, end - at - klen);
            return true;
        }
        at = end + 1;
    }
    return false;
}

/* A JVM inventory finding: its block is text whose first line is the
 * reason, and which names the class; shown as "class:" and "reason:" lines
 * (or keys). Rule matches' blocks are memory and show nothing here. */
static void jvm_finding_details(const kvo_scan_ctx *c, const md_block_event *ev, cJSON *json)
{
    (void)c;
    static const char reason_key[] = "reason: ";
    const md_mem_block *b = ev->block;
    if (strncmp(ev->record->rule_id, "KVO-JVM-", 8) != 0 || b->size < sizeof reason_key - 1 ||
        memcmp(b->data, reason_key, sizeof reason_key - 1) != 0)
        return;
    std::string reason, cls;
    block_line(b, reason_key, &reason);
    bool named = block_line(b, "class: ", &cls);
    if (json != nullptr) {
        if (named)
            cJSON_AddStringToObject(json, "class", cls.c_str());
        cJSON_AddStringToObject(json, "reason", reason.c_str());
        return;
    }
    if (named)
        printf("class: %s\n", cls.c_str());
    printf("reason: %s\n", reason.c_str());
}

/* What -v shows of a hit, from each source in turn: each prints its lines
 * under the hit's line (json null) or adds its keys to the hit's object, and
 * nothing for a hit that is not of its kind. */
typedef void (*hit_detail_fn)(const kvo_scan_ctx *c, const md_block_event *ev, cJSON *json);
static const hit_detail_fn k_hit_details[] = {
    string_match_details,
    jvm_finding_details,
};

static int32_t on_event(void *context, int32_t event, void *data, void *target)
{
    kvo_scan_ctx *c = (kvo_scan_ctx *)context;
    if (event == MD_EVENT_BLOCK_MATCHED) {
        const md_block_event *ev = (const md_block_event *)data;
        c->matches++;
        if (c->bar)
            fprintf(stderr, "\r\033[K");
        if (c->json) {
            cJSON *o = cJSON_CreateObject();
            char addr[32];
            snprintf(addr, sizeof addr, "0x%llx", (unsigned long long)ev->block->address);
            cJSON_AddNumberToObject(o, "pid", c->pid);
            cJSON_AddStringToObject(o, "rule_id", ev->record->rule_id);
            cJSON_AddStringToObject(o, "name", ev->record->rule_name);
            cJSON_AddNumberToObject(o, "score", ev->record->score);
            cJSON_AddStringToObject(o, "type", type_name(ev->record->rule_type));
            cJSON_AddStringToObject(o, "version", ev->record->rule_version);
            cJSON_AddStringToObject(o, "address", addr);
            cJSON_AddNumberToObject(o, "size", (double)ev->block->size);
            if (c->details)
                for (hit_detail_fn detail : k_hit_details)
                    detail(c, ev, o);
            char *text = cJSON_PrintUnformatted(o);
            if (text != nullptr)
                printf("%s\n", text);
            free(text);
            cJSON_Delete(o);
        } else {
            printf("%u %s %u 0x%llx %llu %s\n", c->pid, ev->record->rule_id, ev->record->score,
                   (unsigned long long)ev->block->address, (unsigned long long)ev->block->size,
                   ev->record->rule_name);
            if (c->details)
                for (hit_detail_fn detail : k_hit_details)
                    detail(c, ev, nullptr);
        }
        fflush(stdout);
    } else if (c->bar && event >= MD_EVENT_SCAN_BEGIN && event <= MD_EVENT_SCAN_END) {
        draw_bar(c, (const md_progress_event *)data, event == MD_EVENT_SCAN_END);
    }
    return 0;
}

/* The directory holding this program (bin/); <root> is its parent. */
static std::string exe_dir()
{
    char buf[PATH_MAX];
    // Falls back to the current directory, from which main then derives the engine's path.
    if (kvo_self_exe_dir(buf, sizeof buf) != 0)
        return ".";
    return buf;
}

static bool bind_engine(void *lib, kvo_engine *e)
{
    const char *missing = md_engine_bind(lib, e);
    if (missing != nullptr)
        fprintf(stderr, "kvo-scan: the engine lacks %s\n", missing);
    return missing == nullptr;
}

// Accepts a whole decimal number from 1 to 4194303 and writes *pid only then. "12x" fails because
// parsing stops at the x, "" because no digit was read; a number too big for strtoul comes back as
// ULONG_MAX and fails the upper bound.
static bool parse_pid(const char *text, uint32_t *pid)
{
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v == 0 || v > 0x3fffff)
        return false;
    *pid = (uint32_t)v;
    return true;
}

static void print_stats(uint32_t pid, const md_scan_stats &k)
{
    static const char *ends[] = {"complete", "process gone", "byte limit", "time limit", "cancelled"};
    fprintf(stderr,
            "kvo-scan: pid %u: %llu/%llu regions, %llu MiB chosen, %llu MiB read, %llu MiB matched, "
            "%llu windows (%llu empty, %llu kept from libyara, %llu given only the ungated rules, %llu unchanged), "
            "%llu pages skipped, %llu failed, %llu blocks, %u ms, %s\n",
            pid, (unsigned long long)k.regions_selected, (unsigned long long)k.regions_total,
            (unsigned long long)(k.span_total >> 20), (unsigned long long)(k.bytes_read >> 20),
            (unsigned long long)(k.bytes_scanned >> 20), (unsigned long long)k.windows_scanned,
            (unsigned long long)k.windows_skipped, (unsigned long long)k.windows_prefiltered,
            (unsigned long long)k.windows_ungated, (unsigned long long)k.windows_reused,
            (unsigned long long)k.pages_skipped,
            (unsigned long long)k.pages_failed, (unsigned long long)k.blocks_reported, k.duration_ms,
            k.end_reason < 5 ? ends[k.end_reason] : "?");
}

// Called for the keys of the strategy file, with the string of cpu_share as ctx. Names are
// compared without regard to case, and a later report of the same key replaces the earlier one.
static void on_strategy_key(const char *section, const char *key, const char *value, void *ctx)
{
    if (strcasecmp(section, "limits") == 0 && strcasecmp(key, "max_cpu_percent") == 0)
        *(std::string *)ctx = value;
}

/* The CPU share the engine applies, in percent of one CPU (0 = none): the
 * strategy file's limits.max_cpu_percent, then --no-throttle, then --set, in
 * the order they are given to the engine, read as the engine reads them
 * (not a number: the default 100; above 1600: 1600). */
static unsigned long cpu_share(const std::string &strategy, bool no_throttle,
                               const std::vector<std::pair<std::string, std::string>> &sets)
{
    // Stands when the file cannot be opened or does not hold the key.
    std::string value = "100";
    char why[256];
    ini_file *ini = ini_file_open(strategy.c_str(), why, sizeof why);
    if (ini != nullptr) {
        ini_file_walk(ini, on_strategy_key, &value);
        ini_file_free(ini);
    }
    if (no_throttle)
        value = "0";
    // Runs after no_throttle, so --set wins wherever it stands on the command line: --no-throttle
    // with --set limits.max_cpu_percent=50 gives 50. Among several such settings the last one
    // counts. Main must hand the values to the engine in this same order, or its notice would name
    // the wrong share.
    for (const auto &kv : sets)
        if (strcasecmp(kv.first.c_str(), "limits.max_cpu_percent") == 0)
            value = kv.second;
    // Blanks around the number are allowed: " 50 " gives 50.
    const char *p = value.c_str();
    while (*p == ' ' || *p == '\t')
        p++;
    char *end = nullptr;
    unsigned long pct = strtoul(p, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\t'))
        end++;
    // The first character must be a digit because strtoul would also take a sign and turn "-5"
    // into a huge number. So "-5", "50x" and an empty value all give 100, while "2000" passes here
    // and is capped to 1600 below.
    if (*p < '0' || *p > '9' || end == nullptr || *end != '\0')
        return 100;
    return pct > 1600 ? 1600 : pct;
}

// Flags are only ever set, not cleared, so one bad process in one pass shows in the exit status
// even if later scans succeed.
struct kvo_scan_outcome {
    bool failed, ended, cut_short;
};

/* What one pass cost: CPU seconds of this process (the matching threads
 * included), wall time, and the bytes its scans read and matched. */
struct kvo_pass_cost {
    // Clock readings from the start of the pass; pass_cost_print subtracts them from fresh ones.
    double cpu0, wall0;
    uint64_t bytes_read, bytes_matched, blocks;
};

#ifdef _WIN32
static double cpu_seconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    uint64_t k = ((uint64_t)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
    uint64_t u = ((uint64_t)user.dwHighDateTime << 32) | user.dwLowDateTime;
    return (double)(k + u) / 1e7;
}
#else
static double cpu_seconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}
#endif

// The monotonic clock has no meaningful zero, so only differences count, but setting the system
// time does not disturb them.
static double wall_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Takes the two start readings and leaves the sums alone; the caller must have zeroed those.
static void pass_cost_begin(kvo_pass_cost *c)
{
    c->cpu0 = cpu_seconds();
    c->wall0 = wall_seconds();
}

// Must be called right after the pass, since the end of the interval is the moment of this call.
static void pass_cost_print(const kvo_pass_cost *c, unsigned long pass, unsigned long passes)
{
    fprintf(stderr, "kvo-scan: pass %lu of %lu: %.3f CPU s, %.3f s wall, %.1f MiB read, %.1f MiB matched, %llu blocks\n",
            pass, passes, cpu_seconds() - c->cpu0, wall_seconds() - c->wall0, c->bytes_read / 1048576.0,
            c->bytes_matched / 1048576.0, (unsigned long long)c->blocks);
}

/* Scans each named process once; what went wrong is added to *out. */
static void scan_pass(const kvo_engine &e, md_scanner_t scanner, const std::vector<uint32_t> &pids, bool stats,
                      kvo_scan_ctx *ctx, kvo_scan_outcome *out, kvo_pass_cost *cost)
{
    for (uint32_t pid : pids) {
        md_scan_target t = {};
        t.pid = pid;
        t.path = "";
        t.cmd_line = "";
        t.target = e.get_target_process(scanner, &t);
        if (t.target == nullptr) {
            fprintf(stderr, "kvo-scan: pid %u not scanned (gone, a kernel thread or zombie, or no access%s)\n", pid,
                    g_log_level < MD_LOG_TRACE ? "; -v tells which" : "");
            out->failed = true;
            continue;
        }
        ctx->pid = pid;
        int32_t rc = e.scan_process(scanner, &t);
        if (rc == MD_ERR_NO_TARGET) {
            /* The target was valid a moment ago: the process has ended (or
             * its pid was taken by another) before a byte was read. */
            fprintf(stderr, "kvo-scan: pid %u ended before its scan\n", pid);
            out->ended = true;
            continue;
        }
        if (rc != MD_OK) {
            fprintf(stderr, "kvo-scan: pid %u: scan failed (%d)\n", pid, rc);
            out->failed = true;
            continue;
        }
        md_scan_stats k;
        if (e.get_scan_stats(scanner, &k) != MD_OK) {
            fprintf(stderr, "kvo-scan: pid %u: no figures of the scan\n", pid);
            out->failed = true;
            continue;
        }
        cost->bytes_read += k.bytes_read;
        cost->bytes_matched += k.bytes_scanned;
        cost->blocks += k.blocks_reported;
        if (stats)
            print_stats(pid, k);
        switch (k.end_reason) {
        case MD_END_COMPLETE:
            break;
        case MD_END_PROCESS_GONE:
            fprintf(stderr, "kvo-scan: pid %u ended during its scan; the rest of its memory was not read\n", pid);
            out->ended = true;
            break;
        case MD_END_BYTE_LIMIT:
        case MD_END_TIME_LIMIT:
            fprintf(stderr, "kvo-scan: pid %u: scan cut short by limits.%s; the rest of its memory was not read\n",
                    pid, k.end_reason == MD_END_BYTE_LIMIT ? "max_process_mib" : "max_process_seconds");
            out->cut_short = true;
            break;
        default: /* stopped inside the engine (out of memory) */
            fprintf(stderr, "kvo-scan: pid %u: scan stopped before its end\n", pid);
            out->failed = true;
            break;
        }
    }
}

#ifdef _WIN32
/* An administrator's token holds SeDebugPrivilege disabled; enabled, the
 * engine may open other users' and system processes for reading. Without
 * it (not an administrator) those processes are refused, each said so. */
static void enable_debug_privilege()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return;
    TOKEN_PRIVILEGES tp = {};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &tp.Privileges[0].Luid))
        AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
    CloseHandle(token);
}
#endif

int main(int argc, char **argv)
{
#ifdef _WIN32
    enable_debug_privilege();
#endif
    std::string bin = exe_dir();
    char root_buf[PATH_MAX];
    std::string root = kvo_install_root(root_buf, sizeof root_buf) == 0 ? std::string(root_buf) : bin + "/..";
    std::string rules = root + "/config/mmdt.db";
    std::string strategy = root + "/config/windows_strategy.ini";
    std::string storage = root + "/config/md_storage.ini";
    bool json = false, no_throttle = false, stats = false;
    unsigned long passes = 1;
    std::vector<std::pair<std::string, std::string>> sets;
    std::vector<uint32_t> pids;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            printf("kvo-scan %s\n", KVO_VERSION);
            return 0;
        } else if (a == "--rules" && has_value) {
            rules = argv[++i];
        } else if (a == "--strategy" && has_value) {
            strategy = argv[++i];
        } else if (a == "--storage" && has_value) {
            storage = argv[++i];
        } else if (a == "--set" && has_value) {
            std::string kv = argv[++i];
            size_t eq = kv.find('='), dot = kv.find('.');
            if (eq == std::string::npos || dot == std::string::npos || dot > eq) {
                fprintf(stderr, "kvo-scan: --set wants SECTION.KEY=VALUE, not %s\n", kv.c_str());
                return EXIT_ERROR;
            }
            sets.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
        } else if (a == "--json") {
            json = true;
        } else if (a == "--no-throttle" || a == "--throttle-off") {
            no_throttle = true;
        } else if (a == "--stats") {
            stats = true;
        } else if (a == "--repeat" && has_value) {
            char *end = nullptr;
            const char *v = argv[++i];
            passes = strtoul(v, &end, 10);
            if (*v < '0' || *v > '9' || *end != '\0' || passes < 1 || passes > 1000) {
                fprintf(stderr, "kvo-scan: --repeat wants a number of passes from 1 to 1000, not %s\n", v);
                return EXIT_ERROR;
            }
        } else if (a == "-v" || a == "--verbose") {
            g_log_level = MD_LOG_TRACE;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "kvo-scan: unknown option or missing value: %s\n", a.c_str());
            usage(stderr);
            return EXIT_ERROR;
        } else {
            uint32_t pid;
            if (!parse_pid(a.c_str(), &pid)) {
                fprintf(stderr, "kvo-scan: not a process id: %s\n", a.c_str());
                return EXIT_ERROR;
            }
            pids.push_back(pid);
        }
    }
    if (pids.empty()) {
        usage(stderr);
        return EXIT_ERROR;
    }
    for (const std::string *f : {&rules, &strategy}) {
        if (access(f->c_str(), R_OK) != 0) {
            fprintf(stderr, "kvo-scan: cannot read %s\n", f->c_str());
            return EXIT_ERROR;
        }
    }
#ifdef _WIN32
    std::string lib_path = bin + "/mdengine.dll";
    void *lib = (void *)LoadLibraryA(lib_path.c_str());
    if (lib == nullptr) {
        fprintf(stderr, "kvo-scan: cannot load the engine %s: error %lu\n", lib_path.c_str(), GetLastError());
        return EXIT_ERROR;
    }
#else
    std::string lib_path = bin + "/mdengine.so";
    void *lib = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "kvo-scan: cannot load the engine: %s\n", dlerror());
        return EXIT_ERROR;
    }
#endif
    kvo_engine e;
    if (!bind_engine(lib, &e))
        return EXIT_ERROR;
    e.set_logger(g_log_level, on_log);
    if (e.initialize() != MD_OK)
        return EXIT_ERROR;
    md_scanner_t scanner = nullptr;
    int32_t rc = e.scanner_create(MD_SCANNER_OPERATOR, &scanner);
    if (rc == MD_OK)
        rc = e.load_strategy(scanner, strategy.c_str());
    if (rc == MD_OK && no_throttle)
        rc = e.set_strategy_value(scanner, "limits", "max_cpu_percent", "0");
    /* -v lists what matched: the engine keeps the string matches then. */
    bool details = g_log_level >= MD_LOG_TRACE;
    if (rc == MD_OK && details)
        rc = e.set_strategy_value(scanner, "report", "string_matches", "1");
    for (size_t i = 0; rc == MD_OK && i < sets.size(); i++) {
        const std::string &sk = sets[i].first;
        size_t dot = sk.find('.');
        rc = e.set_strategy_value(scanner, sk.substr(0, dot).c_str(), sk.substr(dot + 1).c_str(),
                                  sets[i].second.c_str());
    }
    if (rc == MD_OK)
        rc = e.load_rules(scanner, rules.c_str(), storage.c_str());
    kvo_scan_ctx ctx = {json, isatty(2) == 1, 0, 0, details, &e, scanner};
    if (rc == MD_OK)
        rc = e.set_callback(scanner, on_event, &ctx);
    if (rc != MD_OK) {
        fprintf(stderr, "kvo-scan: engine set-up failed (%d)\n", rc);
        if (scanner != nullptr)
            e.scanner_destroy(scanner);
        e.finalize();
        return EXIT_ERROR;
    }
    unsigned long share = cpu_share(strategy, no_throttle, sets);
    if (share > 0)
        fprintf(stderr,
                "kvo-scan: throttled to %lu%% of one CPU (limits.max_cpu_percent), as the agent's scans are; "
                "--no-throttle lifts it\n",
                share);
    kvo_scan_outcome out = {};
    for (unsigned long pass = 1; pass <= passes; pass++) {
        kvo_pass_cost cost = {};
        pass_cost_begin(&cost);
        scan_pass(e, scanner, pids, stats, &ctx, &out, &cost);
        if (passes > 1)
            pass_cost_print(&cost, pass, passes);
    }
    bool failed = out.failed, ended = out.ended, cut_short = out.cut_short;
    e.scanner_destroy(scanner);
    e.finalize();
    if (ctx.matches > 0)
        return EXIT_MATCHED;
    if (failed)
        return EXIT_ERROR;
    if (ended)
        return EXIT_TARGET_ENDED;
    return cut_short ? EXIT_CUT_SHORT : EXIT_NOTHING_MATCHED;
}
