/* Sequence numbers that keep increasing across restarts and crashes. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#else
#include <unistd.h>
#endif

#include <mutex>
#include <string>

#include "host/obxbase.h"
#include "host_state.h"
#include "platform/win32.h"

namespace {

std::mutex g_seq_lock;
std::string g_dir;      /* "" : <root>/var/data */
bool g_loaded;
uint64_t g_next;        /* next number to hand out */
uint64_t g_limit;       /* first number not reserved on disk */

std::string seq_dir()
{
    if (!g_dir.empty())
        return g_dir;
    return std::string(obx_get_root()) + "/var/data";
}

/* The stored start of the next block; 1 when no file exists yet. A file that
 * cannot be parsed (it is only ever replaced whole, so this means outside
 * damage) gives a floor from the wall clock, far above any count a host
 * reaches at less than a thousand messages a millisecond. */
uint64_t load_start(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        if (errno != ENOENT)
            OBX_LOG(OBX_LOG_ERROR, "host_state: cannot read %s: %s", path.c_str(),
                    strerror(errno));
        else
            return 1;
    } else {
        char buf[64] = {0};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = '\0';
        char *end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(buf, &end, 10);
        if (errno == 0 && end != buf && (*end == '\n' || *end == '\0') && buf[0] != '-')
            return (uint64_t)v;
        OBX_LOG(OBX_LOG_ERROR, "host_state: %s is damaged, sequence resumes from the clock",
                path.c_str());
    }
    int64_t ms = kvo_wall_time_ms();
    return ms > 0 ? (uint64_t)ms * 1000u : 1u;
}

#ifdef _WIN32
/* dir and any missing parent (the tree's data directories may not exist yet
 * on a fresh install); paths take '/' and '\\'. */
int make_dirs(const std::string &dir)
{
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/' && dir[at] != '\\')
            continue;
        std::string part = dir.substr(0, at);
        if (part.size() == 2 && part[1] == ':')
            continue; /* a drive */
        if (_mkdir(part.c_str()) != 0 && errno != EEXIST)
            return -1;
    }
    DWORD a = GetFileAttributesA(dir.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? 0 : -1;
}

/* Replaces the file with value: a reader sees the old value or the new
 * one, never a mix, also after a crash (the bytes are flushed before the
 * move, and the move is written through). */
int store_start(const std::string &dir, const std::string &path, uint64_t value)
{
    if (make_dirs(dir) != 0)
        return -1;
    std::string tmp = path + ".tmp";
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EACCES;
        return -1;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%llu\n", (unsigned long long)value);
    DWORD done = 0;
    bool ok = WriteFile(h, text, (DWORD)len, &done, nullptr) && done == (DWORD)len && FlushFileBuffers(h);
    ok = CloseHandle(h) && ok;
    if (!ok || !MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(tmp.c_str());
        errno = EIO;
        return -1;
    }
    return 0;
}
#else
int write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* dir and any missing parent, each 0700 (the tree's data directories may
 * not exist yet on a fresh install). */
int make_dirs(const std::string &dir)
{
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/')
            continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

/* Replaces the file with value: a reader sees the old value or the new
 * one, never a mix, also after a crash. */
int store_start(const std::string &dir, const std::string &path, uint64_t value)
{
    if (make_dirs(dir) != 0)
        return -1;
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    char text[32];
    int len = snprintf(text, sizeof text, "%llu\n", (unsigned long long)value);
    if (write_all(fd, text, (size_t)len) != 0 || fsync(fd) != 0) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}
#endif

} // namespace

int32_t hs_seq_next(uint64_t *seq)
{
    std::lock_guard<std::mutex> guard(g_seq_lock);
    std::string dir = seq_dir();
    std::string path = dir + "/" HS_SEQ_FILE;
    if (!g_loaded) {
        g_next = load_start(path);
        g_limit = g_next;
        g_loaded = true;
    }
    if (g_next >= g_limit) {
        uint64_t limit = g_next + HS_SEQ_BLOCK;
        if (store_start(dir, path, limit) != 0) {
            OBX_LOG(OBX_LOG_ERROR, "host_state: cannot reserve sequence numbers in %s: %s",
                    path.c_str(), strerror(errno));
            return HS_E_SEQ;
        }
        g_limit = limit;
    }
    *seq = g_next++;
    return HS_OK;
}

void hs_seq_set_dir(const char *dir)
{
    std::lock_guard<std::mutex> guard(g_seq_lock);
    g_dir = dir != nullptr ? dir : "";
    g_loaded = false;
    g_next = 0;
    g_limit = 0;
}
