/* kvo-ctl status: what the agent is doing, said in words (or as JSON with
 * --json): whether the agent runs and since when, whether memory scanning
 * is on and why not, the last walk and the next, counters since the agent
 * started, the rules in force, the last detection, delivery per sink, and
 * where the logs are.
 *
 * The scanner's figures come from its answer to a status query (its
 * "mem_scan_state:" block) while it runs, else from the state file it
 * rewrites at every start, walk, detection and stop. Whether the agent runs
 * is read from its lock: the pid that holds var/run/kvo-agent.lock in
 * /proc/locks, so a stopped scanner (no socket) is not taken for a stopped
 * agent. Nothing here takes the lock, even for a moment: an agent starting
 * meanwhile would take that for a second agent and refuse to start. */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>

#include "agent_lock.h"
#else
#include <sys/sysmacros.h>
#endif
#include <time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <string>

#include "host/ipc_handler.h"
#include "kvo_ctl.h"
#include "kvo_version.h"
#ifndef _WIN32
#include "platform/proc_read.h"
#endif

#define STATE_REL "var/data/mem_scan_state.json"
#define STATE_MAX_BYTES (1024 * 1024)
#define LOCKS_MAX_BYTES (4 * 1024 * 1024)

namespace {

const char *const k_skip_words[][2] = {
    {"no_record", "no record"},      {"no_cmdline", "no command line"},
    {"white_list", "white list"},    {"too_young", "too young"},
    {"not_executable", "not executable"}, {"scan_cache", "in scan cache"},
};

struct log_file {
    const char *who;
    const char *rel;
};
const log_file k_logs[] = {
    {"scanner", "var/log/agent/mem_scan/mem_scan.log"},
    {"upload events", "var/log/agent/upload2mgr/upload2mgr.log"},
    {"upload dumps", "var/log/agent/file_upload/file_upload.log"},
};

struct sink_file {
    const char *key;
    const char *label;
    const char *rel;
};
const sink_file k_sinks[] = {
    {"events", "upload events (kvo_upload2mgr.2.so)", "var/upload/status.json"},
    {"dumps", "upload dumps (kvo_file_upload.30.so)", "var/upload/files_status.json"},
};

double num(const cJSON *o, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) && isfinite(v->valuedouble) ? v->valuedouble : 0;
}

std::string str(const cJSON *o, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

bool flag(const cJSON *o, const char *key)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, key));
}

std::string u(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

std::string at(double s) { return s > 0 ? ctl_local_time((int64_t)s * 1000) : "never"; }

/* A span of seconds as "2h 03m 10s". */
std::string span(int64_t s)
{
    if (s < 0)
        s = 0;
    char buf[64];
    if (s >= 86400)
        snprintf(buf, sizeof buf, "%lldd %02lldh %02lldm", (long long)(s / 86400),
                 (long long)(s % 86400 / 3600), (long long)(s % 3600 / 60));
    else if (s >= 3600)
        snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", (long long)(s / 3600),
                 (long long)(s % 3600 / 60), (long long)(s % 60));
    else if (s >= 60)
        snprintf(buf, sizeof buf, "%lldm %02llds", (long long)(s / 60), (long long)(s % 60));
    else
        snprintf(buf, sizeof buf, "%llds", (long long)s);
    return buf;
}

std::string counts_text(const cJSON *c)
{
    const cJSON *sk = cJSON_GetObjectItemCaseSensitive(c, "skipped");
    double skipped = 0;
    std::string why;
    for (const auto &w : k_skip_words) {
        double n = num(sk, w[0]);
        skipped += n;
        why += std::string(why.empty() ? "" : ", ") + w[1] + " " + u(n);
    }
    return "listed " + u(num(c, "listed")) + ", skipped " + u(skipped) + " (" + why +
           "), queued " + u(num(c, "queued")) + ", scanned " + u(num(c, "scanned")) +
           ", failed " + u(num(c, "failed")) + ", detected " + u(num(c, "detected")) +
           ", suppressed " + u(num(c, "suppressed"));
}

int64_t wall_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec;
}

} // namespace

/* ---- What is known --------------------------------------------------------- */

std::string ctl_status_state_block(const std::string &status_text)
{
    static const char title[] = "mem_scan_state:\n";
    size_t p = 0;
    for (;;) {
        p = status_text.find(title, p);
        if (p == std::string::npos)
            return "";
        if (p == 0 || status_text[p - 1] == '\n')
            break;
        p++;
    }
    p += sizeof title - 1;
    size_t end = status_text.find('\n', p);
    return status_text.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

int ctl_flock_holder(const std::string &locks, unsigned major_, unsigned minor_,
                     unsigned long long ino)
{
    char want[96];
    snprintf(want, sizeof want, "%02x:%02x:%llu", major_, minor_, ino);
    size_t p = 0;
    while (p < locks.size()) {
        size_t end = locks.find('\n', p);
        std::string line = locks.substr(p, end == std::string::npos ? std::string::npos : end - p);
        p = end == std::string::npos ? locks.size() : end + 1;
        /* "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INO 0 EOF"; a waiter's
         * line has "->" after the number and holds nothing. */
        char kind[16], mode[16], access[16], dev[96];
        int id, pid;
        if (line.find("->") != std::string::npos)
            continue;
        if (sscanf(line.c_str(), "%d: %15s %15s %15s %d %95s", &id, kind, mode, access, &pid,
                   dev) != 6)
            continue;
        if (strcmp(kind, "FLOCK") == 0 && strcmp(dev, want) == 0 && pid > 0)
            return pid;
    }
    return 0;
}

#ifdef _WIN32
/* The pid holding the agent lock of the tree, 0 when none does. */
static int agent_pid(const std::string &root)
{
    int32_t pid = 0;
    return agent_lock_probe(root.c_str(), &pid) == 1 ? (int)pid : 0;
}

/* When the process started, in seconds since 1970; 0 unknown. */
static int64_t process_start(int pid)
{
    HANDLE h = pid > 0 ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid) : NULL;
    FILETIME made, ended, kernel, user;
    int64_t at = 0;
    if (h != NULL && GetProcessTimes(h, &made, &ended, &kernel, &user)) {
        uint64_t t = ((uint64_t)made.dwHighDateTime << 32) | made.dwLowDateTime;
        at = (int64_t)(t / 10000000u) - 11644473600LL;
    }
    if (h != NULL)
        CloseHandle(h);
    return at > 0 ? at : 0;
}
#else
/* The pid holding the agent lock of the tree, 0 when none does. */
static int agent_pid(const std::string &root)
{
    struct stat st;
    std::string lock = root + "/var/run/kvo-agent.lock";
    if (lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    std::string locks, err;
    ctl_read_opts opts = {LOCKS_MAX_BYTES, 1, nullptr, "not reading it"};
    if (ctl_read_file("/proc/locks", opts, locks, err) != 0)
        return 0;
    return ctl_flock_holder(locks, major(st.st_dev), minor(st.st_dev),
                            (unsigned long long)st.st_ino);
}

/* When the process started, in seconds since 1970; 0 unknown. */
static int64_t process_start(int pid)
{
    kvo_proc_stat ps;
    int64_t boot = 0;
    long tick = sysconf(_SC_CLK_TCK);
    if (pid <= 0 || tick <= 0 || kvo_read_proc_stat((uint32_t)pid, &ps) != 0 ||
        kvo_boot_time(&boot) != 0)
        return 0;
    return boot + (int64_t)(ps.starttime / (uint64_t)tick);
}
#endif

void ctl_status_gather(const ctl_context &ctx, ctl_status_facts &f, ctl_answer *answer, int *rc)
{
    f.now = wall_now();
    f.agent_pid = agent_pid(ctx.root);
    f.agent_started = process_start(f.agent_pid);
    f.switch_path = ctx.root + "/config/module_switch.ini";
    f.switch_off = ctl_switch_says_off(f.switch_path);
    *rc = CTL_NOT_RUNNING;
    /* The socket is there only while the scanner's worker runs; without
     * it there is no one to ask, and no error to print. */
#ifdef _WIN32
    bool ask = true; /* the pipe is asked for by name */
#else
    std::string sock = ctx.root + "/var/run/" CTL_IPC_NAME ".sock";
    struct stat st;
    bool ask = f.agent_pid > 0 ? lstat(sock.c_str(), &st) == 0 : true;
#endif
    if (ask) {
        *rc = ctl_request_answer(ctx, KVO_IPC_STATUS_QUERY, 0, nullptr, answer);
        f.answered = *rc == CTL_OK || *rc == CTL_HANDLER_FAILED;
        if (f.answered)
            f.state_json = ctl_status_state_block(answer->status_text);
        f.live = !f.state_json.empty();
    }
    /* The lock's holder may not be visible (another pid namespace); the
     * scanner that answered runs in the agent's process and names it. */
    if (f.live && f.agent_pid <= 0) {
        cJSON *s = cJSON_Parse(f.state_json.c_str());
        f.agent_pid = (int)num(s, "agent_pid");
        cJSON_Delete(s);
        f.agent_started = process_start(f.agent_pid);
    }
    if (f.agent_pid > 0 && *rc == CTL_NOT_RUNNING)
        *rc = CTL_OK; /* the agent runs; only scanning is off */
    if (!f.live) {
        std::string path = ctx.root + "/" STATE_REL;
        ctl_read_opts opts = {STATE_MAX_BYTES, 0, nullptr, "not reading it"};
        std::string err;
        int r = ctl_read_file(path, opts, f.state_json, err);
        if (r != 0) {
            f.state_json.clear();
            f.state_error = r == ENOENT ? "no " STATE_REL " (the scanner has not run on this tree)"
                                        : err;
        }
    }
    for (const sink_file &s : k_sinks) {
        ctl_status_sink k;
        k.read_rc = ctl_read_regular(ctx.root + "/" + s.rel, CTL_UPLOAD_STATUS_MAX_BYTES, k.text,
                                     k.err);
        f.sinks.push_back(k);
    }
    f.root = ctx.root;
}

/* ---- Saying it ---------------------------------------------------------------- */

/* Whether scanning is on, and why not when it is off. */
static std::string scanning_line(const ctl_status_facts &f, const cJSON *state, bool *on)
{
    *on = false;
    if (f.answered) {
        *on = true;
        return "on";
    }
    if (f.agent_pid <= 0)
        return "off: kvo-agent is not running";
    if (f.switch_off)
        return "off: switched off in " + f.switch_path + " (kvo-ctl switch mem_scan on)";
    if (state != nullptr && flag(state, "start_failed"))
        return "off: the scanner's last start failed (see its log)";
    return "off: the scanner is not answering (starting or stopping; see its log)";
}

std::string ctl_status_text(const ctl_status_facts &f)
{
    cJSON *state = f.state_json.empty() ? nullptr : cJSON_Parse(f.state_json.c_str());
    if (state != nullptr && !cJSON_IsObject(state)) {
        cJSON_Delete(state);
        state = nullptr;
    }
    std::string out;
    if (f.agent_pid > 0) {
        out += "kvo-agent: running, pid " + std::to_string(f.agent_pid);
        if (f.agent_started > 0)
            out += ", up " + span(f.now - f.agent_started) + " (since " +
                   at((double)f.agent_started) + ")";
        out += "\n";
    } else {
        out += "kvo-agent: not running\n";
    }
    out += "version: kvo-ctl " KVO_VERSION;
    if (state != nullptr && !str(state, "version").empty())
        out += ", scanner " + str(state, "version");
    out += "\n";
    bool on = false;
    out += "scanning: " + scanning_line(f, state, &on) + "\n";
    if (state == nullptr) {
        out += "scanner figures: none (" +
               (f.state_error.empty() ? std::string("the state could not be read") : f.state_error) +
               ")\n";
    } else {
        if (on)
            out += "scanner: running since " + at(num(state, "started")) + " (start " +
                   u(num(state, "starts")) + " in this agent)\n";
        else
            out += "scanner: stopped " + at(num(state, "stopped")) + "; figures as of " +
                   at(num(state, "written")) + "\n";
        const cJSON *last = cJSON_GetObjectItemCaseSensitive(state, "last_walk");
        if (cJSON_IsObject(last)) {
            char secs[32];
            snprintf(secs, sizeof secs, "%.1f s", num(last, "duration_ms") / 1000.0);
            out += "last walk: " + at(num(last, "ended")) + ", took " + secs +
                   (flag(last, "finished") ? "" : " (cut short by a stop)") + ": " +
                   counts_text(cJSON_GetObjectItemCaseSensitive(last, "counts")) + "\n";
        } else {
            out += "last walk: none yet\n";
        }
        const cJSON *now = cJSON_GetObjectItemCaseSensitive(state, "walk_under_way");
        if (on && cJSON_IsObject(now))
            out += "walk under way since " + at(num(now, "started")) + ": " +
                   counts_text(cJSON_GetObjectItemCaseSensitive(now, "counts")) + "\n";
        double next = num(state, "next_walk_due");
        if (on && next > 0)
            out += "next walk: " + at(next) + " (in " + span((int64_t)next - f.now) + ")\n";
        else
            out += std::string("next walk: ") + (on ? "not scheduled yet" : "none while scanning is off") + "\n";
        const cJSON *life = cJSON_GetObjectItemCaseSensitive(state, "lifetime");
        out += "since the agent started: walks " + u(num(life, "walks")) + ", " + counts_text(life) +
               ", reports not taken " + u(num(life, "report_failed")) + "\n";
        const cJSON *rules = cJSON_GetObjectItemCaseSensitive(state, "rules");
        if (flag(rules, "loaded"))
            out += "rules: " + u(num(rules, "count")) + " in force, md5 " + str(rules, "md5") +
                   ", loaded " + at(num(rules, "loaded_at")) + " from " + str(rules, "source") + "\n";
        else if (num(rules, "loaded_at") > 0)
            out += "rules: none in force: the load of " + str(rules, "source") + " failed (" +
                   u(num(rules, "load_result")) + "; see the scanner's log)\n";
        else
            out += "rules: not loaded\n";
        /* What share of the last walk's windows the rules cost libyara. */
        const cJSON *lc = cJSON_IsObject(last) ? cJSON_GetObjectItemCaseSensitive(last, "counts") : nullptr;
        if (cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(lc, "windows")) && num(lc, "windows") > 0) {
            char share[32];
            snprintf(share, sizeof share, "%.1f %%", 100.0 * num(lc, "windows_libyara") / num(lc, "windows"));
            out += "windows of the last walk: " + u(num(lc, "windows_libyara")) + " of " +
                   u(num(lc, "windows")) + " to libyara (" + share + "), " + u(num(lc, "windows_ungated")) +
                   " of them with only the ungated rules\n";
        }
        const cJSON *d = cJSON_GetObjectItemCaseSensitive(state, "last_detection");
        if (cJSON_IsObject(d))
            out += "last detection: " + at(num(d, "time")) + ", pid " + u(num(d, "pid")) + " " +
                   str(d, "path") + ", rules " + str(d, "rules") +
                   (flag(d, "reported") ? ", reported" : ", not reported") + "\n";
        else
            out += "last detection: none\n";
        out += "metrics file: " + str(state, "metrics_file");
        if (!str(state, "metrics_error").empty())
            out += " (not written: " + str(state, "metrics_error") + ")";
        out += "\n";
    }
    out += "delivery:\n";
    for (size_t i = 0; i < f.sinks.size() && i < sizeof k_sinks / sizeof k_sinks[0]; i++)
        out += ctl_upload_status_line(k_sinks[i].label, k_sinks[i].rel, f.sinks[i].read_rc,
                                      f.sinks[i].text, f.sinks[i].err, f.now * 1000) +
               "\n";
    out += "logs:\n";
    for (const log_file &l : k_logs)
        out += std::string("  ") + l.who + ": " + f.root + "/" + l.rel + "\n";
    out += "  kvo-agent: its stderr (the service's journal), detections and walk summaries "
           "included\n";
    cJSON_Delete(state);
    return out;
}

std::string ctl_status_json(const ctl_status_facts &f)
{
    cJSON *state = f.state_json.empty() ? nullptr : cJSON_Parse(f.state_json.c_str());
    if (state != nullptr && !cJSON_IsObject(state)) {
        cJSON_Delete(state);
        state = nullptr;
    }
    bool on = false;
    std::string why = scanning_line(f, state, &on);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "version", KVO_VERSION);
    cJSON *agent = cJSON_AddObjectToObject(o, "agent");
    cJSON_AddBoolToObject(agent, "running", f.agent_pid > 0);
    cJSON_AddNumberToObject(agent, "pid", f.agent_pid);
    cJSON_AddNumberToObject(agent, "started", (double)f.agent_started);
    cJSON_AddNumberToObject(agent, "uptime_s",
                            f.agent_started > 0 ? (double)(f.now - f.agent_started) : 0);
    cJSON *scanning = cJSON_AddObjectToObject(o, "scanning");
    cJSON_AddBoolToObject(scanning, "on", on);
    cJSON_AddStringToObject(scanning, "why", why.c_str());
    cJSON_AddStringToObject(scanning, "switch_file", f.switch_path.c_str());
    cJSON_AddBoolToObject(scanning, "switch_says_off", f.switch_off);
    cJSON_AddStringToObject(o, "figures_from", f.live ? "scanner" : state ? "state_file" : "none");
    if (state != nullptr)
        cJSON_AddItemToObject(o, "scanner", state);
    else
        cJSON_AddStringToObject(o, "scanner_error", f.state_error.c_str());
    cJSON *delivery = cJSON_AddObjectToObject(o, "delivery");
    for (size_t i = 0; i < f.sinks.size() && i < sizeof k_sinks / sizeof k_sinks[0]; i++) {
        cJSON *s = f.sinks[i].read_rc == 0 ? cJSON_Parse(f.sinks[i].text.c_str()) : nullptr;
        if (s == nullptr)
            s = cJSON_CreateNull();
        cJSON_AddItemToObject(delivery, k_sinks[i].key, s);
    }
    cJSON *logs = cJSON_AddObjectToObject(o, "logs");
    for (const log_file &l : k_logs)
        cJSON_AddStringToObject(logs, l.who, (f.root + "/" + l.rel).c_str());
    cJSON_AddStringToObject(logs, "kvo-agent", "stderr");
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    std::string out = text != nullptr ? text : "{}";
    free(text);
    return out + "\n";
}

int ctl_status_run(const ctl_context &ctx, int argc, char **argv)
{
    bool json = false;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--json") != 0) {
            fprintf(stderr, "kvo-ctl: status: unexpected argument %s\nTry 'kvo-ctl --help'.\n",
                    argv[i]);
            return CTL_USAGE;
        }
        json = true;
    }
    ctl_status_facts f;
    ctl_answer answer;
    int rc = CTL_NOT_RUNNING;
    ctl_status_gather(ctx, f, &answer, &rc);
    /* A busy agent or a broken exchange said why on stderr already. */
    if (rc != CTL_OK && rc != CTL_HANDLER_FAILED && rc != CTL_NOT_RUNNING)
        return rc;
    if (json) {
        fputs(ctl_status_json(f).c_str(), stdout);
        return rc;
    }
    fputs(ctl_status_text(f).c_str(), stdout);
    /* The scanner's own status output as the protocol gives it, for
     * scripts and for what the words above leave out. */
    if (f.answered) {
        printf("\nscanner's status output:\n%s\n", answer.text.c_str());
        fwrite(answer.status_text.data(), 1, answer.status_text.size(), stdout);
    }
    fflush(stdout);
    return rc;
}

const char ctl_status_help[] =
    "Says whether kvo-agent runs (pid, uptime) and whether memory scanning is on,\n"
    "and why not when it is off; the last walk (when, how long, processes listed,\n"
    "skipped by reason, queued, scanned, failed, detected, suppressed), the walk\n"
    "under way and the next one; the counters since the agent started, kept when\n"
    "scanning is switched off and on again; the rules in force (count, md5, load\n"
    "time, file); the last detection; each upload plugin's delivery; the metrics\n"
    "file and the logs. While the scanner runs, its status output follows.\n\n"
    "While scanning is off, or the agent is stopped, the scanner's figures come\n"
    "from " STATE_REL ", which it rewrites at every start, walk,\n"
    "detection and stop.\n\n"
    "  --json   the same as one JSON object: agent, scanning, figures_from\n"
    "           (scanner, state_file or none), scanner (the scanner's figures),\n"
    "           delivery (each upload plugin's status file), logs.\n\n"
    "Exit status: 0 the agent runs (scanning on or off), 3 it is not running,\n"
    "other codes as for every verb.\n";
