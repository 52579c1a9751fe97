/* MD5 of executables with a bounded cache.
 *
 * A walk over hundreds of processes meets the same few binaries again and
 * again, and hashing each of them every two minutes would cost more than the
 * rest of the walk. The cache key is the file's identity and state: device,
 * inode, size, modification time and status-change time. The status-change
 * time cannot be set back by the owner, so a file rewritten in place with its
 * modification time restored is still hashed again. */
#include <errno.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <mutex>

#include "cap_process.h"
#include "host/obxbase.h"

namespace {

#ifdef _WIN32
typedef HANDLE exe_file;
#else
typedef int exe_file;
#endif

/* A file's identity and state. On Windows: the volume serial, the file
 * index, the size, the last-write time and the change time (which, like
 * ctime, the owner cannot set back), in 100 ns units. */
struct file_key {
    uint64_t dev;
    uint64_t ino;
    uint64_t size;
    int64_t mtime_s, mtime_ns;
    int64_t ctime_s, ctime_ns;
    bool regular;
};

/* The key of the open file; 0 or -errno. */
int key_of(exe_file f, file_key *k)
{
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION bh;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(f, &bh) ||
        !GetFileInformationByHandleEx(f, FileBasicInfo, &basic, sizeof(basic)))
        return -EIO;
    k->dev = bh.dwVolumeSerialNumber;
    k->ino = ((uint64_t)bh.nFileIndexHigh << 32) | bh.nFileIndexLow;
    k->size = ((uint64_t)bh.nFileSizeHigh << 32) | bh.nFileSizeLow;
    k->mtime_s = basic.LastWriteTime.QuadPart;
    k->mtime_ns = 0;
    k->ctime_s = basic.ChangeTime.QuadPart;
    k->ctime_ns = 0;
    k->regular = GetFileType(f) == FILE_TYPE_DISK &&
                 (bh.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
#else
    struct stat st;
    if (fstat(f, &st) != 0)
        return -errno;
    k->dev = (uint64_t)st.st_dev;
    k->ino = (uint64_t)st.st_ino;
    k->size = (uint64_t)st.st_size;
    k->mtime_s = st.st_mtim.tv_sec;
    k->mtime_ns = st.st_mtim.tv_nsec;
    k->ctime_s = st.st_ctim.tv_sec;
    k->ctime_ns = st.st_ctim.tv_nsec;
    k->regular = S_ISREG(st.st_mode);
#endif
    return 0;
}

/* Reads up to cap bytes at off (fewer only at the end); count or -errno. */
int64_t read_at(exe_file f, void *buf, size_t cap, uint64_t off)
{
#ifdef _WIN32
    size_t got = 0;
    while (got < cap) {
        OVERLAPPED ov{};
        ov.Offset = (DWORD)(off + got);
        ov.OffsetHigh = (DWORD)((off + got) >> 32);
        DWORD n = 0;
        if (!ReadFile(f, (char *)buf + got, (DWORD)(cap - got), &n, &ov)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            return -EIO;
        }
        if (n == 0)
            break;
        got += n;
    }
    return (int64_t)got;
#else
    return kvo_pread_full(f, buf, cap, (off_t)off);
#endif
}

struct md5_entry {
    file_key key;
    uint64_t last_used;   /* 0: slot free */
    char md5[33];
};

std::mutex g_md5_lock;
md5_entry g_md5_cache[CAP_MD5_CACHE_SIZE];
uint64_t g_md5_tick;
uint64_t g_md5_hits;
uint64_t g_md5_computed;

bool same_state(const file_key &a, const file_key &b)
{
    return a.size == b.size && a.mtime_s == b.mtime_s && a.mtime_ns == b.mtime_ns &&
           a.ctime_s == b.ctime_s && a.ctime_ns == b.ctime_ns;
}

bool same_file(const md5_entry &e, const file_key &k)
{
    return e.key.dev == k.dev && e.key.ino == k.ino && same_state(e.key, k);
}

bool cache_lookup(const file_key &st, char out[33])
{
    std::lock_guard<std::mutex> guard(g_md5_lock);
    for (md5_entry &e : g_md5_cache) {
        if (e.last_used != 0 && same_file(e, st)) {
            e.last_used = ++g_md5_tick;
            memcpy(out, e.md5, 33);
            ++g_md5_hits;
            return true;
        }
    }
    return false;
}

void cache_store(const file_key &st, const char md5[33])
{
    std::lock_guard<std::mutex> guard(g_md5_lock);
    ++g_md5_computed;
    /* Reuse the slot of an older state of the same file, else a free slot,
     * else the least recently used one. */
    md5_entry *slot = nullptr;
    for (md5_entry &e : g_md5_cache) {
        if (e.last_used != 0 && e.key.dev == st.dev && e.key.ino == st.ino) {
            slot = &e;
            break;
        }
        if (slot == nullptr || (slot->last_used != 0 && e.last_used < slot->last_used))
            slot = &e;
    }
    slot->key = st;
    slot->last_used = ++g_md5_tick;
    memcpy(slot->md5, md5, 33);
}

int hash_file(exe_file fd, char out[33])
{
    obx_md5_ctx ctx;
    if (obx_md5_init(&ctx) != 0)
        return -ENOMEM;
    static thread_local unsigned char buf[64 * 1024];
    int rc = 0;
    for (uint64_t off = 0;;) {
        int64_t n = read_at(fd, buf, sizeof(buf), off);
        if (n < 0) {
            rc = (int)n;
            break;
        }
        if (n > 0 && obx_md5_update(&ctx, buf, (uint32_t)n) != 0) {
            rc = -EIO;
            break;
        }
        if ((size_t)n < sizeof(buf))
            break; /* the end of the file */
        off += (uint64_t)n;
    }
    unsigned char digest[16];
    if (obx_md5_final(&ctx, digest) != 0 && rc == 0) /* releases ctx in any case */
        rc = -EIO;
    if (rc == 0) {
        static const char hex[] = "0123456789abcdef";
        for (unsigned i = 0; i < 16; ++i) {
            out[2 * i] = hex[digest[i] >> 4];
            out[2 * i + 1] = hex[digest[i] & 15];
        }
        out[32] = '\0';
    }
    return rc;
}

} // namespace

#ifdef _WIN32
int cap_exe_md5(void *file, char out[33])
{
    exe_file fd = (exe_file)file;
#else
int cap_exe_md5(int fd, char out[33])
{
#endif
    out[0] = '\0';
    file_key st;
    int rc = key_of(fd, &st);
    if (rc != 0)
        return rc;
    if (!st.regular)
        return -EINVAL;
    if (cache_lookup(st, out))
        return 0;
    /* Hash outside the lock: a large binary must not hold up other
     * threads. Two threads may hash the same file; both store one entry. */
    char md5[33];
    rc = hash_file(fd, md5);
    if (rc != 0)
        return rc;
    /* A file that changed while it was read would be cached under a state
     * it no longer has; cache only a digest of a file that held still. */
    file_key after;
    if (key_of(fd, &after) == 0 && same_state(after, st)) {
        cache_store(st, md5);
    } else {
        std::lock_guard<std::mutex> guard(g_md5_lock);
        ++g_md5_computed;
    }
    memcpy(out, md5, 33);
    return 0;
}

void cap_md5_get_counters(cap_md5_counters *out)
{
    std::lock_guard<std::mutex> guard(g_md5_lock);
    out->hits = g_md5_hits;
    out->computed = g_md5_computed;
    uint32_t n = 0;
    for (const md5_entry &e : g_md5_cache)
        n += e.last_used != 0;
    out->entries = n;
}

void cap_md5_cache_clear(void)
{
    std::lock_guard<std::mutex> guard(g_md5_lock);
    memset(g_md5_cache, 0, sizeof(g_md5_cache));
}
