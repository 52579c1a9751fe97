/* Process snapshots: CreateToolhelp32Snapshot and Process32FirstW/NextW over
 * the pid-source seam (default: the numeric directories of /proc). */
#include "handles.h"
#include "platform/proc_read.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

static_assert(sizeof(PROCESSENTRY32W) == 568, "PROCESSENTRY32W size");
static_assert(offsetof(PROCESSENTRY32W, dwSize) == 0, "dwSize");
static_assert(offsetof(PROCESSENTRY32W, cntUsage) == 4, "cntUsage");
static_assert(offsetof(PROCESSENTRY32W, th32ProcessID) == 8, "th32ProcessID");
static_assert(offsetof(PROCESSENTRY32W, th32DefaultHeapID) == 16, "th32DefaultHeapID");
static_assert(offsetof(PROCESSENTRY32W, th32ModuleID) == 24, "th32ModuleID");
static_assert(offsetof(PROCESSENTRY32W, cntThreads) == 28, "cntThreads");
static_assert(offsetof(PROCESSENTRY32W, th32ParentProcessID) == 32, "th32ParentProcessID");
static_assert(offsetof(PROCESSENTRY32W, pcPriClassBase) == 36, "pcPriClassBase");
static_assert(offsetof(PROCESSENTRY32W, dwFlags) == 40, "dwFlags");
static_assert(offsetof(PROCESSENTRY32W, szExeFile) == 44, "szExeFile");
static_assert(sizeof(FILETIME) == 8, "FILETIME");

/* ---- Default pid source ------------------------------------------------- */

/* Executable's file name: the base name of /proc/PID/exe when readable
 * (comm is cut at 15 characters), else comm. */
static void exe_name(uint32_t pid, const char *comm, char *out, size_t size)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/%u/exe", pid);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
        target[n] = 0;
        static const char deleted[] = " (deleted)";
        size_t dl = sizeof deleted - 1;
        if ((size_t)n > dl && strcmp(target + n - dl, deleted) == 0)
            target[n - dl] = 0;
        const char *base = strrchr(target, '/');
        base = base ? base + 1 : target;
        if (*base) {
            size_t k = strlen(base);
            if (k >= size)
                k = size - 1; /* cut to the record's field */
            memcpy(out, base, k);
            out[k] = 0;
            return;
        }
    }
    snprintf(out, size, "%s", comm);
}

static int proc_pid_source(kvo_pid_entry *out, int max, void *ctx)
{
    DIR *d = opendir("/proc");
    if (!d)
        return -1;
    int count = 0;
    while (struct dirent *e = readdir(d)) {
        const char *s = e->d_name;
        if (*s < '1' || *s > '9')
            continue;
        char *end;
        unsigned long pid = strtoul(s, &end, 10);
        if (*end || pid == 0 || pid > 0xFFFFFFFFul)
            continue;
        kvo_proc_stat st;
        if (kvo_read_proc_stat((uint32_t)pid, &st) != 0)
            continue; /* ended while we walked */
        if (count < max) {
            kvo_pid_entry *o = &out[count];
            memset(o, 0, sizeof *o);
            o->pid = (uint32_t)pid;
            o->ppid = st.ppid;
            o->threads = st.threads;
            o->flags = st.flags;
            exe_name(o->pid, st.comm, o->name, sizeof o->name);
        }
        count++;
    }
    closedir(d);
    return count;
}

struct pid_source {
    kvo_pid_source_fn fn;
    void *ctx;
};
static std::mutex s_source_lock;
static pid_source s_source = {proc_pid_source, nullptr};

extern "C" void kvo_pid_source_set(kvo_pid_source_fn fn, void *ctx)
{
    std::lock_guard<std::mutex> g(s_source_lock);
    s_source.fn = fn ? fn : proc_pid_source;
    s_source.ctx = fn ? ctx : nullptr;
}

/* ---- Snapshot ----------------------------------------------------------- */

/* Kernel threads are tasks, not processes: they have no executable, no
 * memory of their own to scan and no command line, and a walk that meets
 * each of them pays its pause between processes for nothing (a host has
 * hundreds). They are PF_KTHREAD, and all are children of kthreadd (pid 2).
 * The parent rule applies only while pid 2 is itself a kernel thread: in a
 * pid namespace (a container) pid 2 is an ordinary process, and its
 * children are ordinary processes too. */
static void drop_kernel_threads(std::vector<kvo_pid_entry> &entries)
{
    bool kthreadd = false;
    for (const kvo_pid_entry &e : entries) {
        if (e.pid == KVO_KTHREADD_PID) {
            kthreadd = (e.flags & KVO_PF_KTHREAD) != 0;
            break;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const kvo_pid_entry &e = entries[i];
        if (e.flags & KVO_PF_KTHREAD)
            continue;
        if (kthreadd && e.ppid == KVO_KTHREADD_PID)
            continue;
        entries[kept++] = e;
    }
    entries.resize(kept);
}

struct snapshot_handle {
    kvo_handle base;
    std::vector<kvo_pid_entry> entries;
    size_t next;
};

static BOOL destroy_snapshot(kvo_handle *h)
{
    delete (snapshot_handle *)h;
    return TRUE;
}

extern "C" HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid)
{
    if (!(flags & TH32CS_SNAPPROCESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    pid_source src;
    {
        std::lock_guard<std::mutex> g(s_source_lock);
        src = s_source;
    }
    snapshot_handle *s = new (std::nothrow) snapshot_handle;
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    s->base.kind = KVO_H_SNAPSHOT;
    s->base.destroy = destroy_snapshot;
    s->next = 0;
    /* The source says how many it has; grow until everything fits (the set
     * may grow between two calls). */
    int cap = 1024;
    for (int attempt = 0; attempt < 8; attempt++) {
        s->entries.resize((size_t)cap);
        int n = src.fn(s->entries.data(), cap, src.ctx);
        if (n < 0) {
            delete s;
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (n <= cap) {
            s->entries.resize((size_t)n);
            break;
        }
        cap = n + n / 4 + 16;
        if (attempt == 7)
            s->entries.resize((size_t)(cap < n ? cap : n));
    }
    drop_kernel_threads(s->entries);
    HANDLE r = kvo_handle_publish(&s->base);
    if (!r) {
        delete s;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return r;
}

/* UTF-8 into UTF-16 with invalid bytes as U+FFFD, cut to fit with a
 * terminator. */
static void utf8_to_utf16(const char *s, WCHAR *out, size_t cap)
{
    size_t o = 0;
    const unsigned char *p = (const unsigned char *)s;
    while (*p && o + 1 < cap) {
        uint32_t cp;
        int len;
        unsigned char c = *p;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            cp = 0xFFFD;
            len = 0;
        }
        if (len > 1) {
            int i = 1;
            for (; i < len; i++) {
                if ((p[i] & 0xC0) != 0x80)
                    break;
                cp = (cp << 6) | (p[i] & 0x3F);
            }
            bool bad = i < len || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                       cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
            if (bad) {
                cp = 0xFFFD;
                len = 1; /* resume at the next byte */
            }
        }
        if (len == 0)
            len = 1;
        p += len;
        if (cp >= 0x10000) {
            if (o + 2 >= cap)
                break;
            cp -= 0x10000;
            out[o++] = (WCHAR)(0xD800 + (cp >> 10));
            out[o++] = (WCHAR)(0xDC00 + (cp & 0x3FF));
        } else {
            out[o++] = (WCHAR)cp;
        }
    }
    out[o] = 0;
}

static BOOL fill_entry(snapshot_handle *s, PROCESSENTRY32W *entry)
{
    if (s->next >= s->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const kvo_pid_entry &e = s->entries[s->next++];
    memset(entry, 0, sizeof *entry);
    entry->dwSize = (DWORD)sizeof(PROCESSENTRY32W);
    entry->th32ProcessID = e.pid;
    entry->cntThreads = e.threads;
    entry->th32ParentProcessID = e.ppid;
    entry->pcPriClassBase = 8; /* normal priority class */
    char name[sizeof e.name + 1];
    memcpy(name, e.name, sizeof e.name);
    name[sizeof e.name] = 0;
    utf8_to_utf16(name, entry->szExeFile, MAX_PATH);
    return TRUE;
}

static BOOL walk(HANDLE snapshot, PROCESSENTRY32W *entry, bool first)
{
    if (!entry) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (entry->dwSize != sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    snapshot_handle *s = (snapshot_handle *)kvo_handle_lookup(snapshot, KVO_H_SNAPSHOT);
    if (!s)
        return FALSE;
    if (first)
        s->next = 0;
    return fill_entry(s, entry);
}

extern "C" BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W *entry)
{
    return walk(snapshot, entry, true);
}

extern "C" BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W *entry)
{
    return walk(snapshot, entry, false);
}
