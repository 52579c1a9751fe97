/* error_output and the per-thread log files with size-based rotation.
 *
 * A log file is shared by every thread that opened the same directory; each
 * has its own lock, so a line is written whole and rotation happens between
 * lines. Threads without a log write to stderr. The capture sink sees every
 * line of every thread, whatever the level limit. */
#include "format_core.h"

#include "host/obxbase.h"
#include "platform/win32.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct log_file {
    std::mutex lock;
    std::string dir;
    std::string base; /* "<dir>/<name>" without ".log" */
    int keep = 5;
    int fd = -1;
    uint64_t size = 0;
    int users = 0; /* threads bound to it */
};

std::mutex s_files_lock;
std::map<std::string, log_file *> *s_files;

std::atomic<int> s_level{OBX_LOG_DEBUG};
std::atomic<uint64_t> s_max_bytes{10ull * 1024 * 1024};

std::recursive_mutex s_sink_lock;
obx_log_sink_fn s_sink;
void *s_sink_ctx;

std::mutex s_stderr_lock;

void release_file(log_file *f);

/* The calling thread's log; released when the thread ends. */
struct thread_binding {
    log_file *file = nullptr;
    ~thread_binding()
    {
        if (file)
            release_file(file);
    }
};
thread_local thread_binding t_log;

int open_current(log_file *f)
{
    std::string path = f->base + ".log";
    f->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (f->fd < 0)
        return -1;
    struct stat st;
    f->size = fstat(f->fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    return 0;
}

/* mem_scan.log -> mem_scan.1.log -> ... keeping `keep` files in all. */
void rotate_locked(log_file *f)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
    std::string cur = f->base + ".log";
    if (f->keep <= 1) {
        unlink(cur.c_str());
    } else {
        std::string oldest = f->base + "." + std::to_string(f->keep - 1) + ".log";
        unlink(oldest.c_str());
        for (int i = f->keep - 2; i >= 1; i--) {
            std::string from = f->base + "." + std::to_string(i) + ".log";
            std::string to = f->base + "." + std::to_string(i + 1) + ".log";
            rename(from.c_str(), to.c_str());
        }
        rename(cur.c_str(), (f->base + ".1.log").c_str());
    }
    open_current(f);
}

void write_all(int fd, const char *s, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        s += w;
        n -= (size_t)w;
    }
}

void write_to_file(log_file *f, const char *line, size_t n)
{
    std::lock_guard<std::mutex> g(f->lock);
    uint64_t max = s_max_bytes.load();
    if (f->fd < 0 || (max > 0 && f->size > 0 && f->size + n > max))
        rotate_locked(f);
    if (f->fd < 0)
        return;
    write_all(f->fd, line, n);
    f->size += n;
}

void release_file(log_file *f)
{
    std::lock_guard<std::mutex> g(s_files_lock);
    if (--f->users > 0)
        return;
    if (s_files)
        s_files->erase(f->dir);
    if (f->fd >= 0)
        close(f->fd);
    delete f;
}

/* mkdir -p with mode 0700 for every directory it creates. */
int make_dirs(const std::string &dir)
{
    std::string cur;
    size_t i = 0;
    while (i <= dir.size()) {
        size_t next = dir.find('/', i);
        if (next == std::string::npos)
            next = dir.size();
        cur = dir.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
        i = next + 1;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

const char *base_name(const char *path)
{
    if (!path || !*path)
        return "?";
    const char *b = path;
    for (const char *p = path; *p; p++)
        if ((*p == '/' || *p == '\\') && p[1])
            b = p + 1;
    return b;
}

const char k_level_letter[] = "EWID";

} // namespace

extern "C" int autolog_init(const char *dir, int keep)
{
    if (!dir || !*dir)
        return -1;
    std::string d(dir);
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    if (make_dirs(d) != 0)
        return -1;
    std::string name = base_name(d.c_str());
    autolog_deinit();
    std::lock_guard<std::mutex> g(s_files_lock);
    if (!s_files)
        s_files = new std::map<std::string, log_file *>();
    log_file *f;
    auto it = s_files->find(d);
    if (it != s_files->end()) {
        f = it->second;
    } else {
        f = new log_file;
        f->dir = d;
        f->base = d + "/" + name;
        f->keep = keep > 0 ? keep : 5;
        if (open_current(f) != 0) {
            delete f;
            return -1;
        }
        (*s_files)[d] = f;
    }
    f->users++;
    t_log.file = f;
    return 0;
}

extern "C" void autolog_deinit(void)
{
    log_file *f = t_log.file;
    t_log.file = nullptr;
    if (f)
        release_file(f);
}

extern "C" void obx_log_set_level(int max_level) { s_level.store(max_level); }

extern "C" void obx_log_set_max_bytes(uint64_t bytes) { s_max_bytes.store(bytes); }

extern "C" void obx_log_set_sink(obx_log_sink_fn fn, void *ctx)
{
    std::lock_guard<std::recursive_mutex> g(s_sink_lock);
    s_sink = fn;
    s_sink_ctx = ctx;
}

/* One line of text: trailing line ends dropped; line ends inside the text
 * written as "\n" / "\r" and other control bytes as '?', so that a message
 * (or a process's command line inside it) can never start a forged line. */
static void clean_text(std::string &t)
{
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    std::string r;
    r.reserve(t.size());
    for (char c : t) {
        unsigned char u = (unsigned char)c;
        if (c == '\n')
            r += "\\n";
        else if (c == '\r')
            r += "\\r";
        else if (u < 0x20 && c != '\t')
            r += '?';
        else if (u == 0x7F)
            r += '?';
        else
            r += c;
    }
    t.swap(r);
}

extern "C" int error_voutput(int level, const char *module, int line, const char *fmt,
                             va_list ap)
{
    /* the longest text kept in one line */
    const size_t k_max_text = 64 * 1024;
    char small[2048];
    std::string text;
    {
        va_list a1;
        va_copy(a1, ap);
        size_t need = 0;
        obx_format_core(small, sizeof small, fmt, &a1, &need);
        va_end(a1);
        if (need < sizeof small) {
            text.assign(small);
        } else {
            size_t n = need < k_max_text ? need : k_max_text;
            text.resize(n + 1);
            va_list a2;
            va_copy(a2, ap);
            int w = obx_format_core(&text[0], n + 1, fmt, &a2, nullptr);
            va_end(a2);
            text.resize((size_t)w);
        }
    }
    clean_text(text);
    const char *mod = base_name(module);

    {
        std::lock_guard<std::recursive_mutex> g(s_sink_lock);
        if (s_sink)
            s_sink(level, mod, line, text.c_str(), s_sink_ctx);
    }
    if (level > s_level.load())
        return 0;

    int64_t ms = kvo_wall_time_ms();
    int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    int millis = (int)(ms - secs * 1000);
    time_t local = (time_t)(secs + kvo_tz_offset(secs));
    struct tm tm;
    gmtime_r(&local, &tm);
    char stamp[64];
    char letter = level >= 0 && level <= 3 ? k_level_letter[level] : '?';
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d %c ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, letter);
    std::string out(stamp);
    out += mod;
    out += ':';
    out += std::to_string(line);
    out += ' ';
    out += text;
    out += '\n';

    if (t_log.file) {
        write_to_file(t_log.file, out.data(), out.size());
    } else {
        std::lock_guard<std::mutex> g(s_stderr_lock);
        write_all(2, out.data(), out.size());
    }
    return 0;
}

extern "C" int error_output(int level, const char *module, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = error_voutput(level, module, line, fmt, ap);
    va_end(ap);
    return r;
}
