/* error_output and the per-thread log files with size-based rotation.
 *
 * A log file is shared by every thread that opened the same directory; each
 * has its own lock, so a line is written whole and rotation happens between
 * lines. Threads without a log write to stderr. The capture sink sees every
 * line of every thread, whatever the level limit.
 *
 * The agent runs as root and its log directory lies in var/, so the files are
 * reached through a descriptor of the directory opened without following a
 * link, and each file is opened with O_NOFOLLOW and must be a regular file
 * with one link: a link planted at the log file cannot make root append to a
 * file of the planter's choice. What is found planted is refused, reported on
 * stderr and left in place; nothing the planter points at is touched.
 * On Windows the directory and the files are reached by path and opened
 * without following a reparse point (FILE_FLAG_OPEN_REPARSE_POINT), and a
 * reparse point is refused where a symbolic link is on Linux. */
#include "format_core.h"
#include "write_all.h"

#include "host/obxbase.h"
#include "platform/win32.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>

#include "platform/private_dir_win.h"
#endif
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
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
    std::string name; /* base name of the files, without ".log" */
    int keep = 5;
    int dir_fd = -1;  /* the directory, opened without following a link */
    int fd = -1;
    uint64_t size = 0;
    int users = 0; /* threads bound to it */
    bool refusal_told = false; /* the refused current file was reported */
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

/* The calling thread's log, released when the thread ends.
 *
 * The pointer is a plain thread_local (no destructor) and the release at the
 * thread's end is a pthread key's destructor. A thread_local object with a
 * destructor would be registered with __cxa_thread_atexit_impl at its first
 * use, and that takes the dynamic loader's lock: a plugin thread setting up
 * its log while the host unloads that plugin (dlclose holds the lock while
 * the plugin's destructor joins the thread) would wait for good. The key is
 * made once, and neither making it nor setting it touches the loader. */
thread_local log_file *t_log_file;
pthread_once_t s_bind_once = PTHREAD_ONCE_INIT;
pthread_key_t s_bind_key;
bool s_bind_key_made;

void release_at_thread_end(void *p)
{
    /* Later key destructors of the same thread may still log: to stderr. */
    t_log_file = nullptr;
    release_file((log_file *)p);
}

void make_bind_key(void) { s_bind_key_made = pthread_key_create(&s_bind_key, release_at_thread_end) == 0; }

/* Tests: called by autolog_init before it binds the calling thread. */
std::atomic<obx_log_setup_hook_fn> s_setup_hook{nullptr};

std::string format_line(int level, const char *mod, int line, const std::string &text);
void clean_text(std::string &t);

/* A message about the log itself goes to stderr: the log cannot carry it. */
void tell_stderr(const std::string &text)
{
    std::string t = text;
    clean_text(t);
    std::string out = format_line(OBX_LOG_ERROR, "log.cpp", __LINE__, t);
    std::lock_guard<std::mutex> g(s_stderr_lock);
    obx_write_all(2, out.data(), out.size());
}

#ifdef _WIN32
/* Opens <dir>/<name>.log for appending, the file itself even when it is a
 * reparse point (which is then refused), and only a file on disk with one
 * link. */
int open_current(log_file *f)
{
    std::string file = f->name + ".log";
    std::string path = f->dir + "/" + file;
    HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    std::string why;
    BY_HANDLE_FILE_INFORMATION info;
    int fd = -1;
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        DWORD a = GetFileAttributesA(path.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT))
            why = "is a reparse point";
        else if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
            why = "is not a regular file";
        else
            why = "cannot be opened: error " + std::to_string((unsigned long)e);
    } else if (!GetFileInformationByHandle(h, &info)) {
        why = "cannot be examined: error " + std::to_string((unsigned long)GetLastError());
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        why = "is a reparse point";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK) {
        why = "is not a regular file";
    } else if (info.nNumberOfLinks != 1) {
        why = "has " + std::to_string((unsigned long)info.nNumberOfLinks) + " hard links";
    } else if ((fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_APPEND | _O_BINARY)) < 0) {
        why = "cannot be opened: no descriptor left";
    }
    if (!why.empty()) {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        f->fd = -1;
        if (!f->refusal_told)
            tell_stderr("log file " + f->dir + "/" + file + " " + why + "; not written, left as it is");
        f->refusal_told = true;
        return -1;
    }
    f->fd = fd;
    f->size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    f->refusal_told = false;
    return 0;
}

/* Names inside the log directory; on a reparse point these act on the
 * point itself, never on what it points at. */
void remove_in_dir(log_file *f, const std::string &name)
{
    DeleteFileA((f->dir + "/" + name).c_str());
}

void rename_in_dir(log_file *f, const std::string &from, const std::string &to)
{
    MoveFileExA((f->dir + "/" + from).c_str(), (f->dir + "/" + to).c_str(), MOVEFILE_REPLACE_EXISTING);
}

/* The directory is reached by path on Windows: nothing to release. */
void close_dir(int dir_fd) {}
#else
/* Opens <dir>/<name>.log for appending: never through a link (O_NOFOLLOW),
 * never blocking on a FIFO (O_NONBLOCK), and only a regular file with one
 * link, since a hard link planted there would be as bad as a symbolic one. */
int open_current(log_file *f)
{
    std::string file = f->name + ".log";
    int fd = openat(f->dir_fd, file.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                    0600);
    std::string why;
    struct stat st;
    if (fd < 0) {
        int e = errno;
        struct stat there;
        bool exists = fstatat(f->dir_fd, file.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISLNK(there.st_mode))
            why = "is a symbolic link";
        else if (e == ENXIO || (exists && !S_ISREG(there.st_mode)))
            why = "is not a regular file"; /* ENXIO: a FIFO without a reader */
        else
            why = std::string("cannot be opened: ") + strerror(e);
    } else if (fstat(fd, &st) != 0) {
        why = std::string("cannot be examined: ") + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file";
    } else if (st.st_nlink != 1) {
        why = "has " + std::to_string((unsigned long)st.st_nlink) + " hard links";
    }
    if (!why.empty()) {
        if (fd >= 0)
            close(fd);
        f->fd = -1;
        if (!f->refusal_told)
            tell_stderr("log file " + f->dir + "/" + file + " " + why + "; not written, left as it is");
        f->refusal_told = true;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    /* a file left by an older version may be readable by others */
    if ((st.st_mode & 0077) != 0 && st.st_uid == geteuid())
        fchmod(fd, 0600);
    f->fd = fd;
    f->size = (uint64_t)st.st_size;
    f->refusal_told = false;
    return 0;
}

void remove_in_dir(log_file *f, const std::string &name) { unlinkat(f->dir_fd, name.c_str(), 0); }

void rename_in_dir(log_file *f, const std::string &from, const std::string &to)
{
    renameat(f->dir_fd, from.c_str(), f->dir_fd, to.c_str());
}

void close_dir(int dir_fd) { close(dir_fd); }
#endif

/* mem_scan.log -> mem_scan.1.log -> ... keeping `keep` files in all. The
 * names are handled inside the directory's descriptor; renaming or removing
 * a planted link moves or removes the link, never what it points at. */
void rotate_locked(log_file *f)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
    std::string cur = f->name + ".log";
    if (f->keep <= 1) {
        remove_in_dir(f, cur);
    } else {
        std::string oldest = f->name + "." + std::to_string(f->keep - 1) + ".log";
        remove_in_dir(f, oldest);
        for (int i = f->keep - 2; i >= 1; i--) {
            std::string from = f->name + "." + std::to_string(i) + ".log";
            std::string to = f->name + "." + std::to_string(i + 1) + ".log";
            rename_in_dir(f, from, to);
        }
        rename_in_dir(f, cur, f->name + ".1.log");
    }
    open_current(f);
}

void write_to_file(log_file *f, const char *line, size_t n)
{
    std::unique_lock<std::mutex> g(f->lock);
    uint64_t max = s_max_bytes.load();
    if (f->fd < 0)
        open_current(f); /* refused before: try again, but do not rotate */
    else if (max > 0 && f->size > 0 && f->size + n > max)
        rotate_locked(f);
    if (f->fd < 0) {
        /* the file was refused: keep the line on stderr rather than lose it */
        g.unlock();
        std::lock_guard<std::mutex> e(s_stderr_lock);
        obx_write_all(2, line, n);
        return;
    }
    obx_write_all(f->fd, line, n);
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
    if (f->dir_fd >= 0)
        close_dir(f->dir_fd);
    delete f;
}

#ifdef _WIN32
/* mkdir -p, each directory it creates private (as 0700 on Linux: other
 * users may not read the logs), then the directory itself checked without
 * following a reparse point (the components above it are followed, as on
 * Linux). 0 when it can be used, or -1. */
int open_log_dir(const std::string &dir)
{
    size_t i = 0;
    while (i <= dir.size()) {
        size_t next = dir.find_first_of("/\\", i);
        if (next == std::string::npos)
            next = dir.size();
        std::string cur = dir.substr(0, next);
        bool drive = !cur.empty() && cur.back() == ':';
        if (!cur.empty() && !drive && kvo_win_mkdir_private(cur.c_str()) != 0 &&
            errno != EEXIST)
            return -1;
        i = next + 1;
    }
    DWORD a = GetFileAttributesA(dir.c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return -1;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        tell_stderr("log directory " + dir + " is a reparse point; not used, left as it is");
        return -1;
    }
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        tell_stderr("log directory " + dir + " is not a directory; not used");
        return -1;
    }
    return 0;
}
#else
/* mkdir -p with mode 0700 for every directory it creates, then the
 * directory itself opened without following a link (the components above it
 * are followed: the installation root may well be a link). Returns the
 * directory's descriptor, or -1. */
int open_log_dir(const std::string &dir)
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
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st;
        if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            tell_stderr("log directory " + dir + " is a symbolic link; not used, left as it is");
        else if (errno == ENOTDIR)
            tell_stderr("log directory " + dir + " is not a directory; not used");
        return -1;
    }
    return fd;
}
#endif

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
    while (d.size() > 1 && (d.back() == '/' || d.back() == '\\'))
        d.pop_back();
    std::string name = base_name(d.c_str());
    obx_log_setup_hook_fn hook = s_setup_hook.load();
    if (hook)
        hook(d.c_str());
    autolog_deinit();
    pthread_once(&s_bind_once, make_bind_key);
    if (!s_bind_key_made)
        return -1;
    std::lock_guard<std::mutex> g(s_files_lock);
    if (!s_files)
        s_files = new std::map<std::string, log_file *>();
    log_file *f;
    auto it = s_files->find(d);
    if (it != s_files->end()) {
        f = it->second;
    } else {
        int dir_fd = open_log_dir(d);
        if (dir_fd < 0)
            return -1;
        f = new log_file;
        f->dir = d;
        f->name = name;
        f->keep = keep > 0 ? keep : 5;
        f->dir_fd = dir_fd;
        if (open_current(f) != 0) {
            close_dir(dir_fd);
            delete f;
            return -1;
        }
        (*s_files)[d] = f;
    }
    if (pthread_setspecific(s_bind_key, f) != 0) {
        if (f->users == 0) {
            s_files->erase(d);
            close(f->fd);
            close_dir(f->dir_fd);
            delete f;
        }
        return -1;
    }
    f->users++;
    t_log_file = f;
    return 0;
}

extern "C" void autolog_deinit(void)
{
    log_file *f = t_log_file;
    t_log_file = nullptr;
    if (f) {
        pthread_setspecific(s_bind_key, nullptr);
        release_file(f);
    }
}

extern "C" void obx_log_set_setup_hook(obx_log_setup_hook_fn fn) { s_setup_hook.store(fn); }

extern "C" void obx_log_set_level(int max_level) { s_level.store(max_level); }

extern "C" void obx_log_set_max_bytes(uint64_t bytes) { s_max_bytes.store(bytes); }

extern "C" void obx_log_set_sink(obx_log_sink_fn fn, void *ctx)
{
    std::lock_guard<std::recursive_mutex> g(s_sink_lock);
    s_sink = fn;
    s_sink_ctx = ctx;
}

namespace {

void escape_byte(std::string &r, unsigned char u)
{
    static const char hex[] = "0123456789abcdef";
    r += "\\x";
    r += hex[u >> 4];
    r += hex[u & 15];
}

/* One line of text: trailing line ends dropped; every control byte (tab and
 * ESC too), DEL, the C1 controls and every byte outside valid UTF-8 written
 * as \xNN, so that a message (or a command line, path or request inside it)
 * can neither start a forged line nor make the log a binary file. A literal
 * backslash before an 'x' becomes \x5c: every "\x" in the log is then an
 * escape, while ordinary backslashes (Windows paths, regular expressions)
 * stay readable. */
void clean_text(std::string &t)
{
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    std::string r;
    r.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        unsigned char u = (unsigned char)t[i];
        if (u < 0x80) {
            if (u < 0x20 || u == 0x7F || (u == '\\' && i + 1 < t.size() && t[i + 1] == 'x'))
                escape_byte(r, u);
            else
                r += (char)u;
            i++;
            continue;
        }
        size_t n = obx_utf8_seq_len((const unsigned char *)t.data() + i, t.size() - i);
        if (n == 0) {
            escape_byte(r, u);
            i++;
        } else if (n == 2 && u == 0xC2 && (unsigned char)t[i + 1] < 0xA0) {
            /* U+0080..U+009F: C1 controls, which some terminals obey */
            escape_byte(r, u);
            escape_byte(r, (unsigned char)t[i + 1]);
            i += 2;
        } else {
            r.append(t, i, n);
            i += n;
        }
    }
    t.swap(r);
}

std::string format_line(int level, const char *mod, int line, const std::string &text)
{
    int64_t ms = kvo_wall_time_ms();
    int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    int millis = (int)(ms - secs * 1000);
    time_t local = (time_t)(secs + kvo_tz_offset(secs));
    struct tm tm;
#ifdef _WIN32
    gmtime_s(&tm, &local);
#else
    gmtime_r(&local, &tm);
#endif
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
    return out;
}

} // namespace

namespace {

/* One line to the calling thread's log (or stderr), and with console also to
 * stderr whatever the level limit, named after the thread's log, so that an
 * agent run under a service manager has it in the journal. */
int log_vline(int level, const char *module, int line, bool console, const char *fmt,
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
    log_file *bound = t_log_file;
    if (console && bound) {
        std::string c = format_line(level, bound->name.c_str(), line, text);
        std::lock_guard<std::mutex> g(s_stderr_lock);
        obx_write_all(2, c.data(), c.size());
    }
    if (level > s_level.load() && !(console && !bound))
        return 0;

    std::string out = format_line(level, mod, line, text);

    if (log_file *f = t_log_file) {
        write_to_file(f, out.data(), out.size());
    } else {
        std::lock_guard<std::mutex> g(s_stderr_lock);
        obx_write_all(2, out.data(), out.size());
    }
    return 0;
}

} // namespace

extern "C" int error_voutput(int level, const char *module, int line, const char *fmt,
                             va_list ap)
{
    return log_vline(level, module, line, false, fmt, ap);
}

extern "C" int obx_log_console(int level, const char *module, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = log_vline(level, module, line, true, fmt, ap);
    va_end(ap);
    return r;
}

extern "C" int error_output(int level, const char *module, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = error_voutput(level, module, line, fmt, ap);
    va_end(ap);
    return r;
}

int obx_write_all(int fd, const char *s, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        s += w;
        n -= (size_t)w;
    }
    return 0;
}
