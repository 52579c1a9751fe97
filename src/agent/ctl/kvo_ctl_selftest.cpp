/* kvo-ctl selftest: proves on a live installation that the running agent
 * detects, reports and dumps, with the sink in force.
 *
 * It starts a harmless child (a fork of kvo-ctl) that puts the shipped test
 * rule's string together in an anonymous page, has the agent scan it
 * (command 3, as scan-pid), waits for the detection event in the spool and
 * then at the sink (the file sink's events.jsonl, or the local history kept
 * beside HTTPS or Kafka, or the spool letting it go when no history is
 * kept), and checks the dump the event names: its MD5 is its name and it
 * holds the test string. Each step is printed with its time and PASS, or
 * FAIL with what went wrong and where to look; the child is killed and
 * reaped at the end, and dies with kvo-ctl whatever ends it.
 *
 * The test string exists only in the child: kvo-ctl's image holds two
 * pieces of it that do not match the rule apart, and the dump is searched
 * piece by piece, its buffers wiped after use, so that kvo-ctl itself never
 * becomes a detection of the agent's walks. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include "agent_lock.h"
#else
#include <sys/file.h>
#endif
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "kvo_ctl.h"
#include "kvo_ctl_holder.h"
#include "platform/clock.h"
#include "spool.h"

#define SELFTEST_RULE "KVO-TEST-0001"
/* The test string in two pieces; whole, it is only in the child's page. */
#define SELFTEST_HEAD "KVO-MEMSCAN-"
#define SELFTEST_TAIL "TEST-SIGNATURE-7f3a9c"
#define SELFTEST_POLL_MS 100
#define SELFTEST_WAIT_S 30

const char ctl_selftest_help[] =
    "Proves that the running agent detects, reports and dumps: starts a harmless\n"
    "process holding the test string of rule " SELFTEST_RULE " (docs/rules.md), has the\n"
    "agent scan it (as scan-pid), waits for its detection event in the spool and\n"
    "at the sink in force (events.jsonl of the file sink, or the local history\n"
    "kept beside HTTPS or Kafka), and checks the dump the event names: its MD5\n"
    "matches its name and it holds the test string. Each step is printed with\n"
    "its time and PASS, or FAIL with what went wrong and where to look. The test\n"
    "process is ended before kvo-ctl exits.\n\n"
    "  --wait S   seconds each wait lasts at most (the test process getting ready,\n"
    "             its event, its delivery), 1 to 86400; default 30. The requests\n"
    "             to the agent wait for --timeout.\n\n"
    "Exit codes: 0 every step passed, 1 a step failed, 2 usage.\n";

namespace {

struct selftest {
    ctl_context ctx;
    int wait_s; /* each wait for the test process, its event, its delivery */
    uint64_t start_ns;
    int steps;
    ctl_holder holder; /* the test process */
};

std::string clock_text(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    char buf[40] = "?";
    if (localtime_r(&ts.tv_sec, &tm)) {
        size_t n = strftime(buf, sizeof buf, "%H:%M:%S", &tm);
        snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000L);
    }
    return buf;
}

std::string vformat(const char *fmt, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

void pass(selftest &t, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string what = vformat(fmt, ap);
    va_end(ap);
    t.steps++;
    printf("[%s] %s: PASS\n", clock_text().c_str(), what.c_str());
    fflush(stdout);
}

/* Prints the failed step, why, and where to look; returns the exit code. */
int fail(selftest &t, const char *what, const std::string &why, const std::string &look)
{
    printf("[%s] %s: FAIL: %s\n", clock_text().c_str(), what, why.c_str());
    if (!look.empty())
        printf("    look at: %s\n", look.c_str());
    printf("selftest: FAIL after %d step(s) passed\n", t.steps);
    fflush(stdout);
    return CTL_HANDLER_FAILED;
}

std::string scanner_log(const selftest &t)
{
    return t.ctx.root + "/var/log/agent/mem_scan/mem_scan.log";
}

std::string upload_log(const selftest &t)
{
    return t.ctx.root + "/var/log/agent/upload2mgr/upload2mgr.log";
}

uint64_t deadline_ns(const selftest &t)
{
    return kvo_monotonic_ns() + (uint64_t)t.wait_s * 1000000000ull;
}

void pause_poll(void)
{
    struct timespec ts = {0, SELFTEST_POLL_MS * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int is_md5_name(const std::string &s)
{
    if (s.size() != 32)
        return 0;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return 0;
    return 1;
}

/* 1 when a process holds the agent's lock on the tree, 0 when none does,
 * -1 when that cannot be told (the lock file cannot be opened). */
int agent_holds_lock(const selftest &t)
{
#ifdef _WIN32
    int32_t pid = 0;
    return agent_lock_probe(t.ctx.root.c_str(), &pid);
#else
    std::string path = t.ctx.root + "/var/run/kvo-agent.lock";
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    int held = 0;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        held = errno == EWOULDBLOCK ? 1 : -1;
    close(fd); /* drops the probe's own lock at once */
    return held;
#endif
}

/* ---- The agent and the sink ---------------------------------------------- */

int check_agent(selftest &t)
{
    const char *what = "kvo-agent answers";
    std::string sw = t.ctx.root + "/config/module_switch.ini";
    if (ctl_switch_says_off(sw))
        return fail(t, what, "memory scanning is switched off in " + sw,
                    "kvo-ctl switch mem_scan on (the agent follows the file)");
    ctl_answer a;
    int rc = ctl_request_answer(t.ctx, KVO_IPC_STATUS_QUERY, 0, nullptr, &a);
    if (rc == CTL_OK) {
        pass(t, "kvo-agent answers on %s/var/run/%s.sock", t.ctx.root.c_str(), CTL_IPC_NAME);
        return CTL_OK;
    }
    if (rc == CTL_NOT_RUNNING) {
        if (agent_holds_lock(t) == 1)
            return fail(t, what, "kvo-agent runs on " + t.ctx.root +
                                     " but its memory scanner does not serve the socket",
                        scanner_log(t) + " and the agent's stderr (the journal)");
        return fail(t, what, "kvo-agent is not running on " + t.ctx.root,
                    "start it (scripts/run-agent.sh, or its service), then run the selftest again");
    }
    if (rc == CTL_REFUSED)
        return fail(t, what, "permission refused", "run as root or as the agent's user");
    return fail(t, what, "the status query failed (exit code " + std::to_string(rc) + ")",
                scanner_log(t));
}

struct sink_view {
    std::string sink;    /* "file", "https", "kafka"; "" when not known yet */
    std::string history; /* "events.jsonl" or "off"; "" when not said */
    double sent_before;  /* the spool's delivered count before the scan */
};

#define SELFTEST_STATUS "var/upload/status.json"

/* The events' sender status, parsed (null with rc and err when it cannot
 * be read or parsed). */
cJSON *read_status(const selftest &t, int &rc, std::string &err)
{
    std::string text;
    rc = ctl_read_regular(t.ctx.root + "/" SELFTEST_STATUS, CTL_UPLOAD_STATUS_MAX_BYTES, text, err);
    return rc == 0 ? cJSON_Parse(text.c_str()) : nullptr;
}

double status_number(const cJSON *o, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

int check_sink(selftest &t, sink_view &v)
{
    const char *what = "event sink";
    std::string rel = SELFTEST_STATUS, err;
    int rc = 0;
    cJSON *o = read_status(t, rc, err);
    if (rc == ENOENT) {
        pass(t, "event sink not known yet (no %s): the detection is waited for in the spool and "
                "at the file sink", rel.c_str());
        return CTL_OK;
    }
    const cJSON *sink = cJSON_GetObjectItemCaseSensitive(o, "sink");
    const cJSON *hist = cJSON_GetObjectItemCaseSensitive(o, "history");
    const cJSON *last = cJSON_GetObjectItemCaseSensitive(o, "last_error");
    v.sink = cJSON_IsString(sink) ? sink->valuestring : "";
    v.history = cJSON_IsString(hist) ? hist->valuestring : "";
    std::string why = cJSON_IsString(last) ? last->valuestring : "";
    v.sent_before = status_number(o, "sent");
    cJSON_Delete(o);
    if (rc != 0)
        return fail(t, what, err, t.ctx.root + "/" + rel);
    if (v.sink.empty() || v.sink == "none")
        return fail(t, what, "the upload plugin has no usable sink" + (why.empty() ? "" : ": " + why),
                    t.ctx.root + "/config/upload.ini and " + upload_log(t));
    if (v.sink == "file")
        pass(t, "events go to the file sink (var/upload/events.jsonl)");
    else if (v.history == "off")
        pass(t, "events go to the %s sink, no local copy ([history] enabled = 0)", v.sink.c_str());
    else
        pass(t, "events go to the %s sink, a local copy in var/upload/events.jsonl",
             v.sink.c_str());
    return CTL_OK;
}

/* ---- The process that holds the string ----------------------------------- */

int start_holder(selftest &t)
{
    const char *what = "test process";
    fflush(stdout);
    fflush(stderr);
    std::string why;
    if (ctl_holder_start(&t.holder, SELFTEST_HEAD, SELFTEST_TAIL, t.wait_s, &why) != 0)
        return fail(t, what, why, "");
    pass(t, "test process pid %d holds the test string of rule %s", (int)t.holder.pid,
         SELFTEST_RULE);
    return CTL_OK;
}

void stop_holder(selftest &t) { ctl_holder_stop(&t.holder); }

/* ---- Scan, event, delivery, dump -------------------------------------------- */

int scan_holder(selftest &t)
{
    const char *what = "scan";
    ctl_scan_outcome o;
    int rc = ctl_scan_pid_outcome(t.ctx, (int32_t)t.holder.pid, o);
    if (rc != CTL_OK)
        return fail(t, what, "the scan of pid " + std::to_string(t.holder.pid) +
                                 " through the agent failed (exit code " + std::to_string(rc) + ")",
                    scanner_log(t));
    std::string line = ctl_scan_line(o);
    if (o.word != "matched" || o.detail.find(SELFTEST_RULE) == std::string::npos)
        return fail(t, what, line + " (the rules in force should match " SELFTEST_RULE ")",
                    scanner_log(t) + " and the rules (docs/rules.md)");
    if (o.detail.find("not reported again") != std::string::npos)
        return fail(t, what, line, scanner_log(t));
    pass(t, "scan: %s", line.c_str());
    return CTL_OK;
}

struct found_event {
    uint64_t seq_id = 0;
    int delivered = 0;
    int unseen = 0; /* delivered before it could be read: its dump is not named */
    std::string md5;
};

/* One poll: the test process's event among what is new. */
int poll_event(ctl_events_state &st, int32_t pid, found_event &f, std::string &err)
{
    std::vector<ctl_event> events;
    std::vector<std::string> problems;
    if (ctl_events_poll(st, events, problems, err) != 0)
        return -1;
    for (const ctl_event &e : events) {
        std::string md5;
        if (!ctl_selftest_event_of(e.text, pid, SELFTEST_RULE, md5))
            continue;
        if (f.seq_id == 0 || f.seq_id == e.seq_id) {
            f.seq_id = e.seq_id;
            f.md5 = md5;
            f.delivered |= e.delivered;
        }
    }
    return 0;
}

int32_t find_seq(void *arg, uint64_t, const char *data, uint32_t len)
{
    found_event *f = (found_event *)arg;
    uint64_t seq = 0;
    std::string why;
    if (ctl_envelope_seq(std::string(data, len), seq, why) == 0 && seq == f->seq_id)
        f->delivered = 0;
    return 0;
}

/* Without a local copy the spool letting the envelope go is the delivery. */
int left_spool(const selftest &t, found_event &f)
{
    found_event probe = f;
    probe.delivered = 1;
    char why[256] = "";
    std::string dir = t.ctx.root + "/var/upload";
    if (spool_read_pending(dir.c_str(), "events", 0, find_seq, &probe, why, sizeof why) < 0)
        return 0;
    return probe.delivered;
}

int not_delivered(selftest &t, const found_event &f)
{
    return fail(t, "delivery",
                "event seq_id " + std::to_string(f.seq_id) + " still waits in the spool after " +
                    std::to_string(t.wait_s) + " s",
                "kvo-ctl status (last error of the upload plugin) and " + upload_log(t));
}

/* A network sink without a local copy: the event is seen while it waits in
 * the spool, and delivered once the spool lets it go. A fast destination
 * may take it before it is read: then the spool's delivered count passing
 * what it was before the scan, with nothing left waiting, says it went. */
int wait_spool_only(selftest &t, const sink_view &v, found_event &f)
{
    ctl_events_state st;
    st.upload_dir = t.ctx.root + "/var/upload";
    st.spool_after = 0;
    st.printed_after = 0;
    std::string err;
    uint64_t end = deadline_ns(t);
    int unseen = 0;
    for (;;) {
        if (f.seq_id == 0 && poll_event(st, (int32_t)t.holder.pid, f, err) != 0)
            return fail(t, "detection event", err, "");
        if (f.seq_id != 0 && left_spool(t, f))
            break;
        if (f.seq_id == 0) {
            int rc = 0;
            cJSON *o = read_status(t, rc, err);
            double sent = status_number(o, "sent"), queued = status_number(o, "queued");
            cJSON_Delete(o);
            if (v.sent_before >= 0 && sent > v.sent_before && queued == 0) {
                unseen = f.unseen = 1;
                break;
            }
        }
        if (kvo_monotonic_ns() >= end) {
            if (f.seq_id != 0)
                return not_delivered(t, f);
            return fail(t, "detection event",
                        "no event for pid " + std::to_string(t.holder.pid) + " in the spool, and the "
                        "spool delivered nothing new, within " + std::to_string(t.wait_s) +
                        " s",
                        scanner_log(t) + " and " + upload_log(t));
        }
        pause_poll();
    }
    if (unseen) {
        pass(t, "detection event for pid %d delivered by the %s sink before it could be read "
                "(no local copy: [history] enabled = 0)", (int)t.holder.pid, v.sink.c_str());
        return CTL_OK;
    }
    pass(t, "detection event seq_id %llu for pid %d (spooled)", (unsigned long long)f.seq_id,
         (int)t.holder.pid);
    pass(t, "event seq_id %llu delivered by the %s sink (left the spool)",
         (unsigned long long)f.seq_id, v.sink.c_str());
    return CTL_OK;
}

int wait_event(selftest &t, const sink_view &v, found_event &f)
{
    if (!v.sink.empty() && v.sink != "file" && v.history == "off")
        return wait_spool_only(t, v, f);
    ctl_events_state st;
    st.upload_dir = t.ctx.root + "/var/upload";
    st.spool_after = 0;
    st.printed_after = 0;
    std::string err;
    uint64_t end = deadline_ns(t);
    while (f.seq_id == 0) {
        if (poll_event(st, (int32_t)t.holder.pid, f, err) != 0)
            return fail(t, "detection event", err, "");
        if (f.seq_id != 0)
            break;
        if (kvo_monotonic_ns() >= end)
            return fail(t, "detection event",
                        "no event for pid " + std::to_string(t.holder.pid) + " in the spool or at the "
                        "sink within " + std::to_string(t.wait_s) + " s",
                        scanner_log(t) + " and " + upload_log(t));
        pause_poll();
    }
    pass(t, "detection event seq_id %llu for pid %d (%s)", (unsigned long long)f.seq_id,
         (int)t.holder.pid, f.delivered ? "delivered" : "spooled");
    end = deadline_ns(t);
    while (!f.delivered) {
        st.printed_after = f.seq_id - 1; /* its delivered copy is what is new */
        if (poll_event(st, (int32_t)t.holder.pid, f, err) != 0)
            return fail(t, "delivery", err, "");
        if (f.delivered)
            break;
        if (kvo_monotonic_ns() >= end)
            return not_delivered(t, f);
        pause_poll();
    }
    pass(t, "event seq_id %llu delivered by the %s sink (in var/upload/events.jsonl)",
         (unsigned long long)f.seq_id, v.sink.empty() ? "file" : v.sink.c_str());
    return CTL_OK;
}

/* The newest dump that is named by its MD5 and holds the test string, for
 * an event that was not read. 0, or -1 with why. */
int dump_by_content(const selftest &t, std::string &md5, std::string &why)
{
    std::string dir = t.ctx.root + "/var/mem_block";
    DIR *d = opendir(dir.c_str());
    if (!d) {
        why = "cannot open " + dir + ": " + strerror(errno);
        return -1;
    }
    std::vector<std::pair<int64_t, std::string>> dumps;
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (is_md5_name(e->d_name) && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            dumps.push_back({(int64_t)st.st_mtime, e->d_name});
    }
    closedir(d);
    std::sort(dumps.rbegin(), dumps.rend());
    for (const auto &e : dumps) {
        uint64_t size = 0;
        std::string ignored;
        if (ctl_selftest_check_dump(dir + "/" + e.second, e.second, size, ignored) == 0) {
            md5 = e.second;
            return 0;
        }
    }
    why = "no dump in " + dir + " holds the test string";
    return -1;
}

int check_dump(selftest &t, const found_event &given)
{
    const char *what = "dump";
    found_event f = given;
    std::string why;
    if (f.unseen && dump_by_content(t, f.md5, why) != 0)
        return fail(t, what, why, scanner_log(t) + " and docs/dumps.md");
    if (f.md5.empty())
        return fail(t, what, "the event names no dump (mem_block_md5 is empty)",
                    scanner_log(t) + " and score_upload_threshold in config/mem_trojans_conf.ini");
    std::string path = t.ctx.root + "/var/mem_block/" + f.md5;
    uint64_t size = 0;
    if (ctl_selftest_check_dump(path, f.md5, size, why) != 0)
        return fail(t, what, why, scanner_log(t) + " and docs/dumps.md");
    pass(t, "dump %s: %llu bytes, its MD5 is its name, it holds the test string", path.c_str(),
         (unsigned long long)size);
    return CTL_OK;
}

} // namespace

int ctl_selftest_event_of(const std::string &envelope, int32_t pid, const char *rule,
                          std::string &md5)
{
    cJSON *env = cJSON_ParseWithLength(envelope.data(), envelope.size());
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(env, "message");
    cJSON *msg = cJSON_IsString(m) ? cJSON_Parse(m->valuestring) : nullptr;
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(msg, "process_id");
    const cJSON *rules = cJSON_GetObjectItemCaseSensitive(msg, "rules");
    int found = 0;
    if (cJSON_IsNumber(p) && p->valuedouble == (double)pid && cJSON_IsArray(rules)) {
        const cJSON *r;
        cJSON_ArrayForEach(r, rules)
        {
            const cJSON *id = cJSON_GetObjectItemCaseSensitive(r, "rule_id");
            if (!cJSON_IsString(id) || strcmp(id->valuestring, rule) != 0)
                continue;
            const cJSON *d = cJSON_GetObjectItemCaseSensitive(r, "mem_block_md5");
            md5 = cJSON_IsString(d) ? d->valuestring : "";
            found = 1;
            break;
        }
    }
    cJSON_Delete(msg);
    cJSON_Delete(env);
    return found;
}

int ctl_selftest_check_dump(const std::string &path, const std::string &md5, uint64_t &size,
                            std::string &why)
{
    size = 0;
    if (!is_md5_name(md5)) {
        why = "the event's mem_block_md5 \"" + md5 + "\" is not 32 lowercase hex digits";
        return -1;
    }
    struct stat st;
    int failed = OBX_READ_OK;
    int fd = obx_open_regular(path.c_str(), OBX_READ_NOFOLLOW, &st, &failed);
    if (fd < 0) {
        why = "cannot open " + path + ": " +
              (failed == OBX_READ_OPEN ? strerror(errno) : "not a regular file");
        return -1;
    }
    /* Streamed, with the last bytes of each chunk kept in front of the
     * next, so that the string is found across a chunk's end; the whole
     * string is never put together here. */
    const size_t head = strlen(SELFTEST_HEAD), whole = head + strlen(SELFTEST_TAIL);
    std::vector<char> buf(whole + 65536);
    size_t kept = 0;
    int holds = 0, read_failed = 0;
    obx_md5_ctx ctx;
    obx_md5_init(&ctx);
    for (;;) {
        ssize_t n = read(fd, buf.data() + kept, buf.size() - kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            read_failed = errno;
        if (n <= 0)
            break;
        obx_md5_update(&ctx, buf.data() + kept, (uint32_t)n);
        size += (uint64_t)n;
        size_t have = kept + (size_t)n;
        for (size_t i = 0; !holds && i + whole <= have; i++)
            holds = memcmp(&buf[i], SELFTEST_HEAD, head) == 0 &&
                    memcmp(&buf[i + head], SELFTEST_TAIL, whole - head) == 0;
        kept = have < whole - 1 ? have : whole - 1;
        memmove(buf.data(), buf.data() + have - kept, kept);
    }
    close(fd);
    unsigned char digest[16];
    obx_md5_final(&ctx, digest);
    explicit_bzero(buf.data(), buf.size());
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    if (read_failed) {
        why = "cannot read " + path + ": " + strerror(read_failed);
        return -1;
    }
    if (md5 != hex) {
        why = path + ": its content's MD5 is " + hex + ", not its name";
        return -1;
    }
    if (!holds) {
        why = path + ": the test string is not in it";
        return -1;
    }
    return 0;
}

int ctl_selftest_run(const ctl_context &ctx, int argc, char **argv)
{
    selftest t;
    t.wait_s = SELFTEST_WAIT_S;
    for (int i = 0; i < argc; i++) {
        char *end = nullptr;
        long v = 0;
        if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            errno = 0;
            v = strtol(argv[++i], &end, 10);
        }
        if (!end || *end != '\0' || errno != 0 || v < 1 || v > 86400) {
            fprintf(stderr, "kvo-ctl: selftest: %s%s\nTry 'kvo-ctl selftest --help'.\n",
                    end ? "--wait needs a number of seconds (1 to 86400), not " : "unexpected argument ",
                    argv[i]);
            return CTL_USAGE;
        }
        t.wait_s = (int)v;
    }
    t.ctx = ctx;
    t.start_ns = kvo_monotonic_ns();
    t.steps = 0;
    t.holder = ctl_holder();
    printf("kvo-ctl selftest on %s\n", ctx.root.c_str());
    sink_view v;
    found_event f;
    int rc = check_agent(t);
    if (rc == CTL_OK)
        rc = check_sink(t, v);
    if (rc == CTL_OK)
        rc = start_holder(t);
    if (rc == CTL_OK)
        rc = scan_holder(t);
    if (rc == CTL_OK)
        rc = wait_event(t, v, f);
    if (rc == CTL_OK)
        rc = check_dump(t, f);
    int32_t child = t.holder.pid;
    stop_holder(t);
    if (rc != CTL_OK)
        return rc;
    pass(t, "test process pid %d ended", (int)child);
    printf("selftest: PASS (%d steps in %.1f s)\n", t.steps,
           (double)(kvo_monotonic_ns() - t.start_ns) / 1e9);
    fflush(stdout);
    return CTL_OK;
}
