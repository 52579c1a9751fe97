/* kvo-ctl events: the envelopes still in the upload spool and those the
 * file sink delivered (var/upload/events.jsonl and its rotated files),
 * decoded, in seq_id order.
 *
 * A poll reads the spool first and the sink's files second, newest file
 * first: an envelope leaves the spool only after the sink wrote it, and a
 * rotation renames events.jsonl to events.1.jsonl, so in that order an
 * envelope moving on meanwhile is seen twice (kept once) but never missed.
 * The spool is read with its own read-only walk (spool.cpp), which never
 * writes or cuts anything the running plugin uses. --follow repeats the
 * poll every 500 ms, reading only what is new: spool records above the last
 * sequence number seen, and the files' bytes past what was read (tracked by
 * inode, so a rotated file is not read again). */
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host/obxbase.h"
#include "kvo_ctl.h"
#include "spool.h"

#define EVENTS_POLL_MS 500
/* The file sink keeps at most 100 files: events.jsonl, events.1.jsonl ... */
#define EVENTS_MAX_FILES 100
/* A line longer than the largest envelope the spool takes is not one. */
#define EVENTS_MAX_LINE ((size_t)SPOOL_READ_MAX_RECORD + 1024u)

const char ctl_events_help[] =
    "Print the event envelopes still spooled in <root>/var/upload and those the\n"
    "file sink delivered (events.jsonl and its rotated files), in seq_id order,\n"
    "one line each: send_time, seq_id, event kind, pid and path of the process,\n"
    "rule ids with scores, and (spooled) or (delivered).\n\n"
    "  --since SEQ   only envelopes with a seq_id above SEQ\n"
    "  --follow, -f  keep printing new envelopes (polled every 500 ms) until\n"
    "                interrupted (SIGINT or SIGTERM)\n"
    "  --json        print the envelopes as they are, one JSON object a line\n"
    "Envelopes that are not JSON or have no seq_id are named on stderr and skipped.\n";

namespace {

/* ---- Decoding --------------------------------------------------------------- */

int parse_u64(const char *t, uint64_t &out)
{
    if (!t || *t < '0' || *t > '9')
        return -1;
    uint64_t v = 0;
    for (; *t; t++) {
        if (*t < '0' || *t > '9')
            return -1;
        unsigned d = (unsigned)(*t - '0');
        if (v > (UINT64_MAX - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    out = v;
    return 0;
}

/* Control characters written as \xHH, so a text never breaks the line. */
std::string clean(const char *t)
{
    std::string out;
    for (; t && *t; t++) {
        unsigned char c = (unsigned char)*t;
        if (c < 0x20 || c == 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string text_of(const cJSON *o, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? clean(v->valuestring) : "?";
}

std::string number_of(const cJSON *o, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (!cJSON_IsNumber(v) || !isfinite(v->valuedouble))
        return "?";
    char b[40];
    if (v->valuedouble == floor(v->valuedouble) && fabs(v->valuedouble) < 1e18)
        snprintf(b, sizeof b, "%.0f", v->valuedouble);
    else
        snprintf(b, sizeof b, "%g", v->valuedouble);
    return b;
}

std::string rules_of(const cJSON *msg)
{
    const cJSON *rules = cJSON_GetObjectItemCaseSensitive(msg, "rules");
    if (!cJSON_IsArray(rules) || cJSON_GetArraySize(rules) == 0)
        return "-";
    std::string out;
    const cJSON *r;
    cJSON_ArrayForEach(r, rules)
    {
        if (!out.empty())
            out += ",";
        out += text_of(r, "rule_id") + ":" + number_of(r, "score");
    }
    return out;
}

} // namespace

int ctl_envelope_seq(const std::string &text, uint64_t &seq_id, std::string &why)
{
    cJSON *o = cJSON_ParseWithLength(text.data(), text.size());
    int rc = -1;
    if (!o) {
        why = "not JSON";
    } else if (!cJSON_IsObject(o)) {
        why = "not a JSON object";
    } else {
        const cJSON *s = cJSON_GetObjectItemCaseSensitive(o, "seq_id");
        if (cJSON_IsString(s) && parse_u64(s->valuestring, seq_id) == 0)
            rc = 0;
        else if (cJSON_IsNumber(s) && s->valuedouble >= 0 && s->valuedouble < 1.8e19 &&
                 s->valuedouble == floor(s->valuedouble))
            seq_id = (uint64_t)s->valuedouble, rc = 0;
        else
            why = s ? "seq_id is not a decimal number" : "no seq_id";
    }
    cJSON_Delete(o);
    return rc;
}

std::string ctl_event_line(const ctl_event &e)
{
    cJSON *env = cJSON_ParseWithLength(e.text.data(), e.text.size());
    std::string line = text_of(env, "send_time") + " seq=" + std::to_string(e.seq_id) + " ";
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(env, "message");
    cJSON *msg = cJSON_IsString(m) ? cJSON_Parse(m->valuestring) : nullptr;
    if (!cJSON_IsObject(msg)) {
        line += m ? "(message is not a JSON object)" : "(no message)";
    } else {
        line += text_of(msg, "event_id") + " pid=" + number_of(msg, "process_id") +
                " path=" + text_of(msg, "process_path") + " rules=" + rules_of(msg);
    }
    line += e.delivered ? " (delivered)" : " (spooled)";
    cJSON_Delete(msg);
    cJSON_Delete(env);
    return line;
}

/* ---- Reading ----------------------------------------------------------------- */

namespace {

struct poll_ctx {
    ctl_events_state *st;
    std::vector<ctl_event> *out;
    std::vector<std::string> *problems;
};

void take(poll_ctx &pc, const char *where, std::string text, int delivered)
{
    uint64_t seq = 0;
    std::string why;
    if (ctl_envelope_seq(text, seq, why) != 0) {
        std::string head = text.substr(0, 80);
        pc.problems->push_back(std::string(where) + ": envelope skipped (" + why + "): " +
                               clean(head.c_str()) + (text.size() > 80 ? "..." : ""));
        return;
    }
    if (seq <= pc.st->printed_after)
        return;
    pc.out->push_back(ctl_event{seq, std::move(text), delivered});
}

int32_t on_spooled(void *arg, uint64_t seq, const char *data, uint32_t len)
{
    poll_ctx &pc = *(poll_ctx *)arg;
    if (seq > pc.st->spool_after)
        pc.st->spool_after = seq;
    take(pc, "spool", std::string(data, len), 0);
    return 0;
}

/* Reads the complete lines added to one sink file since the last poll. */
void read_sink_file(poll_ctx &pc, const std::string &name,
                    std::set<std::pair<uint64_t, uint64_t>> &seen)
{
    std::string path = pc.st->upload_dir + "/" + name;
    struct stat st;
    int fail = OBX_READ_OK;
    int fd = obx_open_regular(path.c_str(), OBX_READ_NOFOLLOW, &st, &fail);
    if (fd < 0) {
        if (fail != OBX_READ_OPEN)
            pc.problems->push_back(name + ": not a regular file, not read");
        else if (errno != ENOENT)
            pc.problems->push_back(name + ": " + (errno == ELOOP ? "a symbolic link, not read"
                                                                 : strerror(errno)));
        return;
    }
    std::pair<uint64_t, uint64_t> key{(uint64_t)st.st_dev, (uint64_t)st.st_ino};
    seen.insert(key);
    uint64_t &done = pc.st->consumed[key];
    if ((uint64_t)st.st_size < done)
        done = 0; /* cut or replaced: read again */
    std::string part;
    std::vector<char> buf(1u << 20);
    uint64_t off = done;
    int skipping = 0; /* inside an over-long line */
    for (;;) {
        ssize_t n = pread(fd, buf.data(), buf.size(), (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        off += (uint64_t)n;
        const char *p = buf.data(), *end = p + n;
        while (p < end) {
            const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
            if (!nl) {
                if (!skipping)
                    part.append(p, (size_t)(end - p));
                break;
            }
            if (!skipping) {
                part.append(p, (size_t)(nl - p));
                if (!part.empty() && part.back() == '\r')
                    part.pop_back();
                if (!part.empty())
                    take(pc, name.c_str(), std::move(part), 1);
            }
            part.clear();
            skipping = 0;
            done = off - (uint64_t)(end - nl - 1);
            p = nl + 1;
        }
        if (part.size() > EVENTS_MAX_LINE) {
            pc.problems->push_back(name + ": a line of more than " +
                                   std::to_string(EVENTS_MAX_LINE) + " bytes skipped");
            part.clear();
            skipping = 1;
        }
    }
    /* A last line without its end is being written: read it next time. */
    close(fd);
}

} // namespace

int ctl_events_poll(ctl_events_state &st, std::vector<ctl_event> &out,
                    std::vector<std::string> &problems, std::string &err)
{
    out.clear();
    struct stat ds;
    errno = 0;
    if (stat(st.upload_dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) {
        int rc = errno ? errno : ENOTDIR;
        err = "no upload directory at " + st.upload_dir + " (" + strerror(rc) +
              "); is --root an installation tree?";
        return rc;
    }
    poll_ctx pc{&st, &out, &problems};
    char why[256] = "";
    if (spool_read_pending(st.upload_dir.c_str(), "events", st.spool_after, on_spooled, &pc, why,
                           sizeof why) < 0) {
        int rc = errno;
        err = why;
        return rc ? rc : EIO;
    }
    std::set<std::pair<uint64_t, uint64_t>> seen;
    read_sink_file(pc, "events.jsonl", seen);
    for (int i = 1; i < EVENTS_MAX_FILES; i++)
        read_sink_file(pc, "events." + std::to_string(i) + ".jsonl", seen);
    /* Files rotated away are forgotten, so a reused inode starts afresh. */
    for (auto it = st.consumed.begin(); it != st.consumed.end();)
        it = seen.count(it->first) ? std::next(it) : st.consumed.erase(it);

    /* In seq_id order; a copy seen twice is kept once, as delivered. */
    std::stable_sort(out.begin(), out.end(), [](const ctl_event &a, const ctl_event &b) {
        return a.seq_id < b.seq_id;
    });
    std::vector<ctl_event> kept;
    for (ctl_event &e : out) {
        ctl_event *dup = nullptr;
        for (size_t j = kept.size(); j > 0 && kept[j - 1].seq_id == e.seq_id; j--)
            if (kept[j - 1].text == e.text)
                dup = &kept[j - 1];
        if (dup)
            dup->delivered |= e.delivered;
        else
            kept.push_back(std::move(e));
    }
    out.swap(kept);
    if (!out.empty())
        st.printed_after = out.back().seq_id;
    return 0;
}

/* ---- The verb -------------------------------------------------------------- */

namespace {

volatile sig_atomic_t g_stop;

void on_signal(int) { g_stop = 1; }

int events_usage(const char *what, const char *arg)
{
    fprintf(stderr, "kvo-ctl: events: %s%s\nTry 'kvo-ctl events --help'.\n", what, arg);
    return CTL_USAGE;
}

void print_event(const ctl_event &e, int json)
{
    if (!json) {
        printf("%s\n", ctl_event_line(e).c_str());
        return;
    }
    /* As stored, unless a line end inside would split the line. */
    if (e.text.find_first_of("\r\n") == std::string::npos) {
        printf("%s\n", e.text.c_str());
        return;
    }
    cJSON *o = cJSON_ParseWithLength(e.text.data(), e.text.size());
    char *t = o ? cJSON_PrintUnformatted(o) : nullptr;
    printf("%s\n", t ? t : "{}");
    free(t);
    cJSON_Delete(o);
}

} // namespace

int ctl_events_run(const ctl_context &ctx, int argc, char **argv)
{
    int follow = 0, json = 0;
    ctl_events_state st;
    st.upload_dir = ctx.root + "/var/upload";
    st.spool_after = 0;
    st.printed_after = 0;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--follow") == 0 || strcmp(argv[i], "-f") == 0) {
            follow = 1;
        } else if (strcmp(argv[i], "--json") == 0) {
            json = 1;
        } else if (strcmp(argv[i], "--since") == 0) {
            if (i + 1 >= argc)
                return events_usage("--since needs a sequence number", "");
            if (parse_u64(argv[++i], st.printed_after) != 0)
                return events_usage("--since needs a decimal sequence number, not ", argv[i]);
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printf("Usage: kvo-ctl [--root DIR] events [--follow] [--since SEQ] [--json]\n\n%s",
                   ctl_events_help);
            return CTL_OK;
        } else {
            return events_usage("unexpected argument ", argv[i]);
        }
    }
    if (follow) {
#ifdef _WIN32
        signal(SIGINT, on_signal); /* Ctrl+C; the pause below is short */
        signal(SIGTERM, on_signal);
#else
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal; /* no SA_RESTART: the pause ends at once */
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
#endif
    }
    std::vector<ctl_event> events;
    std::vector<std::string> problems;
    std::string err;
    for (;;) {
        problems.clear();
        int rc = ctl_events_poll(st, events, problems, err);
        if (rc != 0) {
            fprintf(stderr, "kvo-ctl: %s\n", err.c_str());
            return CTL_FILE_ERROR;
        }
        for (const std::string &p : problems)
            fprintf(stderr, "kvo-ctl: %s\n", p.c_str());
        for (const ctl_event &e : events)
            print_event(e, json);
        fflush(stdout);
        fflush(stderr);
        if (!follow || g_stop)
            return CTL_OK;
        struct timespec ts = {EVENTS_POLL_MS / 1000, (EVENTS_POLL_MS % 1000) * 1000000L};
        while (!g_stop && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        if (g_stop)
            return CTL_OK;
    }
}
