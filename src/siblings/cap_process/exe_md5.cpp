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
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "cap_process.h"
#include "host/obxbase.h"

namespace {

struct md5_entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
    uint64_t last_used;   /* 0: slot free */
    char md5[33];
};

std::mutex g_md5_lock;
md5_entry g_md5_cache[CAP_MD5_CACHE_SIZE];
uint64_t g_md5_tick;
uint64_t g_md5_hits;
uint64_t g_md5_computed;

bool same_file(const md5_entry &e, const struct stat &st)
{
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec &&
           e.ctime.tv_sec == st.st_ctim.tv_sec && e.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

bool cache_lookup(const struct stat &st, char out[33])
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

void cache_store(const struct stat &st, const char md5[33])
{
    std::lock_guard<std::mutex> guard(g_md5_lock);
    ++g_md5_computed;
    /* Reuse the slot of an older state of the same file, else a free slot,
     * else the least recently used one. */
    md5_entry *slot = nullptr;
    for (md5_entry &e : g_md5_cache) {
        if (e.last_used != 0 && e.dev == st.st_dev && e.ino == st.st_ino) {
            slot = &e;
            break;
        }
        if (slot == nullptr || (slot->last_used != 0 && e.last_used < slot->last_used))
            slot = &e;
    }
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    slot->size = st.st_size;
    slot->mtime = st.st_mtim;
    slot->ctime = st.st_ctim;
    slot->last_used = ++g_md5_tick;
    memcpy(slot->md5, md5, 33);
}

int hash_fd(int fd, char out[33])
{
    obx_md5_ctx ctx;
    if (obx_md5_init(&ctx) != 0)
        return -ENOMEM;
    static thread_local unsigned char buf[64 * 1024];
    int rc = 0;
    for (off_t off = 0;;) {
        ssize_t n = kvo_pread_full(fd, buf, sizeof(buf), off);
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
        off += n;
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

int cap_exe_md5(int fd, char out[33])
{
    out[0] = '\0';
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    if (!S_ISREG(st.st_mode))
        return -EINVAL;
    if (cache_lookup(st, out))
        return 0;
    /* Hash outside the lock: a large binary must not hold up other
     * threads. Two threads may hash the same file; both store one entry. */
    char md5[33];
    int rc = hash_fd(fd, md5);
    if (rc != 0)
        return rc;
    /* A file that changed while it was read would be cached under a state
     * it no longer has; cache only a digest of a file that held still. */
    struct stat after;
    if (fstat(fd, &after) == 0 && after.st_size == st.st_size &&
        after.st_mtim.tv_sec == st.st_mtim.tv_sec && after.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
        after.st_ctim.tv_sec == st.st_ctim.tv_sec && after.st_ctim.tv_nsec == st.st_ctim.tv_nsec) {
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
