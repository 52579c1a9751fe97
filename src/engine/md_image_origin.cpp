/* Where an ELF image in a process's memory came from, for rules marked
 * own_image_exempt (docs/rules.md). Some programs run themselves from a
 * sealed memfd copy of their own executable, so that their binary cannot be
 * overwritten through /proc/PID/exe (container runtimes at every container
 * start); the image rule would report each of them. Such a rule is not
 * reported for a window when every page-aligned ELF header in what was read
 * lies in a memfd or deleted-file mapping whose whole file has the content of
 * one of:
 *
 *   - the executable of the process's parent (/proc/PPID/exe);
 *   - the file the mapping is named after (a deleted file's path, or a path
 *     in a memfd's name), opened in the process's root;
 *   - the program the process was started as (argv[0], a path or looked up
 *     in the PATH of its environment), opened in its root or cwd: the
 *     image it had before it re-executed itself.
 *
 * Files are compared by size, then by SHA-256 of their whole content (files
 * above MAX_IMAGE_BYTES are never compared, so such a copy is reported). The
 * mapping's file is read through /proc/PID/map_files, the others through
 * /proc, so nothing is taken from the target's word. An image of any other
 * content run from a memfd, or copied into anonymous memory, is reported.
 *
 * A deleted-file mapping is not reported either when its former path, in
 * the process's root, is a file an installed package ships (listed in the
 * root's var/lib/dpkg/info/NAME.list) and that path holds a regular file again:
 * what a package upgrade leaves in every process that mapped the replaced
 * file until it restarts. A deleted file no package lists, a memfd and
 * anonymous memory are still reported. A root without a package database
 * exempts nothing.
 *
 * The answers are kept for one scan of one process instance (pid, start
 * time and the scan's start), on the scanning thread. */
#include "md_internal.h"

#include "platform/proc_read.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>

static const uint64_t MAX_IMAGE_BYTES = 256ull << 20;
static const uint64_t PAGE_BYTES = 4096;
static const size_t READ_CHUNK = 1u << 20;
static const size_t PROC_TEXT_CAP = 64 * 1024; /* cmdline and environ read */
/* A package database bigger than this is not read (and exempts nothing):
 * a full server's lists hold a few hundred thousand paths, some 20 MiB. */
static const uint64_t MAX_PACKAGE_DB_BYTES = 128ull << 20;
static const size_t MAX_PACKAGE_LISTS = 50000;
static const size_t PACKAGE_DBS_KEPT = 8; /* roots held per scanning thread */
static const char PACKAGE_INFO_DIR[] = "var/lib/dpkg/info";

struct md_file_digest {
    uint64_t dev, ino, size;
    bool ok;
    unsigned char sha256[32];
};

struct md_mapping_verdict {
    uint64_t start;
    bool own;
};

struct md_origin_cache {
    uint32_t pid;
    uint64_t starttime, scan_id;
    bool vmas_read;
    std::vector<md_vma> vmas;
    std::vector<md_mapping_verdict> verdicts;
    std::vector<md_file_digest> digests;
};

static bool rule_is_exempt(const md_rule_set *set, uint32_t idx)
{
    if (set == nullptr || set->rules == nullptr || idx >= set->rules->num_rules)
        return false;
    const YR_RULE *rule = &set->rules->rules_table[idx];
    const YR_META *meta;
    yr_rule_metas_foreach(rule, meta)
    {
        if (strcmp(meta->identifier, "own_image_exempt") == 0)
            return meta->type == META_TYPE_BOOLEAN && meta->integer != 0;
    }
    return false;
}

/* SHA-256 of the whole file open on fd, looked up first by its identity. */
static const md_file_digest *file_digest(md_origin_cache *c, int fd)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || (uint64_t)sb.st_size > MAX_IMAGE_BYTES)
        return nullptr;
    for (const md_file_digest &d : c->digests)
        if (d.dev == (uint64_t)sb.st_dev && d.ino == (uint64_t)sb.st_ino && d.size == (uint64_t)sb.st_size)
            return d.ok ? &d : nullptr;
    md_file_digest d = {(uint64_t)sb.st_dev, (uint64_t)sb.st_ino, (uint64_t)sb.st_size, false, {}};
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    std::vector<uint8_t> buf(READ_CHUNK);
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    uint64_t at = 0;
    while (ok && at < d.size) {
        ssize_t n = kvo_pread_full(fd, buf.data(), buf.size(), (off_t)at);
        if (n <= 0) {
            ok = false;
            break;
        }
        ok = EVP_DigestUpdate(ctx, buf.data(), (size_t)n) == 1;
        at += (uint64_t)n;
    }
    unsigned int len = 0;
    /* A file that grew while it was read is not the one measured. */
    ok = ok && at == d.size && EVP_DigestFinal_ex(ctx, d.sha256, &len) == 1 && len == sizeof d.sha256;
    EVP_MD_CTX_free(ctx);
    d.ok = ok;
    c->digests.push_back(d);
    return c->digests.back().ok ? &c->digests.back() : nullptr;
}

/* True when the file open on fd has the content of the one digested as want. */
static bool same_content(md_origin_cache *c, int fd, const md_file_digest &want)
{
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0 || (uint64_t)sb.st_size != want.size)
        return false;
    const md_file_digest *d = file_digest(c, fd);
    return d != nullptr && memcmp(d->sha256, want.sha256, sizeof want.sha256) == 0;
}

/* Opens path (absolute) as the process sees it: inside its root, symbolic
 * links resolved there too where the kernel can (openat2). */
static int open_in_root(uint32_t pid, const std::string &path)
{
    char root[64];
    snprintf(root, sizeof root, "/proc/%u/root", pid);
    int rootfd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0)
        return -1;
    struct open_how how = {};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    int fd = (int)syscall(SYS_openat2, rootfd, path.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        fd = openat(rootfd, path.c_str() + 1, O_RDONLY | O_CLOEXEC);
    close(rootfd);
    return fd;
}

/* The NUL-separated items of /proc/PID/NAME (its first PROC_TEXT_CAP bytes). */
static std::vector<std::string> proc_items(uint32_t pid, const char *name)
{
    std::vector<std::string> out;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/%s", pid, name);
    std::vector<char> buf(PROC_TEXT_CAP);
    size_t len = 0;
    if (kvo_read_file_at(AT_FDCWD, path, buf.data(), buf.size(), &len) != 0)
        return out;
    for (size_t i = 0; i < len;) {
        size_t n = strnlen(buf.data() + i, len - i);
        out.emplace_back(buf.data() + i, n);
        i += n + 1;
    }
    return out;
}

/* The program the process was started as: argv[0] as a path (in its root,
 * or relative to its cwd), or the first file of that name in the PATH of
 * its environment. -1 when none can be opened. */
static int open_started_program(uint32_t pid)
{
    std::vector<std::string> argv = proc_items(pid, "cmdline");
    if (argv.empty() || argv[0].empty() || argv[0].size() > 4096)
        return -1;
    const std::string &arg0 = argv[0];
    if (arg0[0] == '/')
        return open_in_root(pid, arg0);
    if (arg0.find('/') != std::string::npos) {
        char cwd[64];
        snprintf(cwd, sizeof cwd, "/proc/%u/cwd", pid);
        int dirfd = open(cwd, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0)
            return -1;
        int fd = openat(dirfd, arg0.c_str(), O_RDONLY | O_CLOEXEC);
        close(dirfd);
        return fd;
    }
    for (const std::string &kv : proc_items(pid, "environ")) {
        if (kv.compare(0, 5, "PATH=") != 0)
            continue;
        size_t at = 5;
        while (at <= kv.size()) {
            size_t end = kv.find(':', at);
            if (end == std::string::npos)
                end = kv.size();
            std::string dir = kv.substr(at, end - at);
            if (!dir.empty() && dir[0] == '/') {
                int fd = open_in_root(pid, dir + "/" + arg0);
                if (fd >= 0)
                    return fd;
            }
            at = end + 1;
        }
        break;
    }
    return -1;
}

/* The file a memfd or deleted-file mapping is named after: a deleted file's
 * former path, or the path in a memfd's name ("/memfd:tool:/usr/bin/tool").
 * Empty when there is none, or when the name is a /proc path (which means
 * the process itself, told by its start instead). */
static std::string named_path(const std::string &mapping)
{
    static const char DELETED[] = " (deleted)";
    static const char MEMFD[] = "/memfd:";
    std::string name = mapping;
    size_t dl = sizeof DELETED - 1;
    if (name.size() > dl && name.compare(name.size() - dl, dl, DELETED) == 0)
        name.resize(name.size() - dl);
    if (name.compare(0, sizeof MEMFD - 1, MEMFD) == 0) {
        size_t slash = name.find('/', sizeof MEMFD - 1);
        name = slash == std::string::npos ? std::string() : name.substr(slash);
    }
    if (name.empty() || name[0] != '/' || name.compare(0, 6, "/proc/") == 0)
        return std::string();
    return name;
}

/* The paths a root's installed packages ship, read from one state of its
 * package database directory (told by its identity and mtime: dpkg rewrites
 * a .list file by renaming a new one over it, which changes the mtime). */
struct md_package_db {
    uint64_t dev, ino;
    int64_t mtime_sec, mtime_nsec;
    uint64_t used; /* when it was last looked up, for dropping the oldest */
    bool ok;
    std::unordered_set<std::string> paths;
};

/* Opens path (relative) below rootfd, every symbolic link resolved inside
 * the root; -1 where the kernel cannot promise that (no openat2). */
static int open_beneath(int rootfd, const char *path, uint64_t flags)
{
    struct open_how how = {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return (int)syscall(SYS_openat2, rootfd, path, &how, sizeof how);
}

/* Adds the lines of the .list files in the open directory infofd to db;
 * false when one cannot be read or the whole is above the bounds. */
static bool read_package_lists(int infofd, md_package_db *db)
{
    int dfd = dup(infofd);
    DIR *dir = dfd < 0 ? nullptr : fdopendir(dfd);
    if (dir == nullptr) {
        if (dfd >= 0)
            close(dfd);
        return false;
    }
    uint64_t total = 0;
    size_t lists = 0;
    bool ok = true;
    std::vector<char> buf;
    for (struct dirent *e; ok && (e = readdir(dir)) != nullptr;) {
        size_t n = strlen(e->d_name);
        if (n <= 5 || strcmp(e->d_name + n - 5, ".list") != 0)
            continue;
        int fd = openat(infofd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat sb;
        if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            if (fd >= 0)
                close(fd);
            continue; /* a removed package's list, or not a list at all */
        }
        total += (uint64_t)sb.st_size;
        if (++lists > MAX_PACKAGE_LISTS || total > MAX_PACKAGE_DB_BYTES) {
            close(fd);
            ok = false;
            break;
        }
        buf.resize((size_t)sb.st_size);
        ssize_t got = kvo_pread_full(fd, buf.data(), buf.size(), 0);
        close(fd);
        if (got < 0)
            continue;
        for (size_t at = 0; at < (size_t)got;) {
            const char *nl = (const char *)memchr(buf.data() + at, '\n', (size_t)got - at);
            size_t end = nl == nullptr ? (size_t)got : (size_t)(nl - buf.data());
            if (end > at && buf[at] == '/')
                db->paths.emplace(buf.data() + at, end - at);
            at = end + 1;
        }
    }
    closedir(dir);
    return ok;
}

/* The package database of the root open on rootfd, read again only when
 * its directory changed; nullptr when the root has none that can be read. */
static const md_package_db *package_db(int rootfd)
{
    thread_local std::vector<md_package_db> dbs;
    thread_local uint64_t lookups;
    int infofd = open_beneath(rootfd, PACKAGE_INFO_DIR, O_RDONLY | O_DIRECTORY);
    struct stat sb;
    if (infofd < 0 || fstat(infofd, &sb) != 0) {
        if (infofd >= 0)
            close(infofd);
        return nullptr;
    }
    ++lookups;
    for (md_package_db &db : dbs)
        if (db.dev == (uint64_t)sb.st_dev && db.ino == (uint64_t)sb.st_ino && db.mtime_sec == sb.st_mtim.tv_sec &&
            db.mtime_nsec == sb.st_mtim.tv_nsec) {
            close(infofd);
            db.used = lookups;
            return db.ok ? &db : nullptr;
        }
    md_package_db *slot = nullptr;
    for (md_package_db &db : dbs)
        if (db.dev == (uint64_t)sb.st_dev && db.ino == (uint64_t)sb.st_ino)
            slot = &db; /* the same directory, changed since */
    if (slot == nullptr && dbs.size() < PACKAGE_DBS_KEPT)
        slot = &dbs.emplace_back();
    if (slot == nullptr) {
        slot = &dbs[0];
        for (md_package_db &db : dbs)
            if (db.used < slot->used)
                slot = &db;
    }
    *slot = md_package_db();
    slot->dev = (uint64_t)sb.st_dev;
    slot->ino = (uint64_t)sb.st_ino;
    slot->mtime_sec = sb.st_mtim.tv_sec;
    slot->mtime_nsec = sb.st_mtim.tv_nsec;
    slot->used = lookups;
    slot->ok = read_package_lists(infofd, slot);
    close(infofd);
    if (!slot->ok) {
        slot->paths.clear();
        MD_LOG(MD_LOG_WARN, "the package database of a scanned root is above %llu bytes or %zu lists or unreadable: "
               "its deleted files are reported", (unsigned long long)MAX_PACKAGE_DB_BYTES, MAX_PACKAGE_LISTS);
    }
    return slot->ok ? slot : nullptr;
}

/* The identity of the regular file at path (absolute) in the root. */
static bool regular_file_in_root(int rootfd, const std::string &path, struct stat *sb)
{
    int fd = open_beneath(rootfd, path.c_str() + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    bool ok = fd >= 0 && fstat(fd, sb) == 0 && S_ISREG(sb->st_mode);
    if (fd >= 0)
        close(fd);
    return ok;
}

int md_packaged_file(int rootfd, const std::string &path, std::string *listed)
{
    if (path.empty() || path[0] != '/' || path.size() > 4096 || path.find('\n') != std::string::npos)
        return 0;
    struct stat now;
    if (!regular_file_in_root(rootfd, path, &now))
        return 0;
    const md_package_db *db = package_db(rootfd);
    if (db == nullptr)
        return 0;
    /* With /bin, /sbin and /lib links into /usr a package may list the
     * other spelling; that one counts when it names the same file. */
    std::string alias;
    for (const char *top : {"/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"})
        if (path.compare(0, strlen(top), top) == 0)
            alias = "/usr" + path;
        else if (path.compare(0, 4 + strlen(top), std::string("/usr") + top) == 0)
            alias = path.substr(4);
    const std::string *spellings[2] = {&path, &alias};
    for (int i = 0; i < 2; i++) {
        const std::string &p = *spellings[i];
        if (p.empty() || db->paths.count(p) == 0)
            continue;
        struct stat sb;
        if (i == 1 && !(regular_file_in_root(rootfd, p, &sb) && sb.st_dev == now.st_dev && sb.st_ino == now.st_ino))
            continue;
        if (listed != nullptr)
            *listed = p;
        return 1;
    }
    return 0;
}

/* Whether the deleted-file mapping v is an upgraded package's replaced file. */
static bool mapping_is_upgraded_package_file(md_origin_cache *c, const md_vma &v)
{
    if (v.path.compare(0, 7, "/memfd:") == 0)
        return false;
    std::string named = named_path(v.path);
    if (named.empty())
        return false;
    char root[64];
    snprintf(root, sizeof root, "/proc/%u/root", c->pid);
    int rootfd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0)
        return false;
    std::string listed;
    bool packaged = md_packaged_file(rootfd, named, &listed) == 1;
    close(rootfd);
    if (packaged)
        MD_LOG(MD_LOG_TRACE, "pid %u: the ELF image in %s at 0x%llx is a replaced file of an installed package "
               "(%s is listed and a regular file again): not reported", c->pid, v.path.c_str(),
               (unsigned long long)v.start, listed.c_str());
    return packaged;
}

static bool is_memfd_or_deleted(const md_vma &v)
{
    static const char DELETED[] = " (deleted)";
    size_t dl = sizeof DELETED - 1;
    return v.path.compare(0, 7, "/memfd:") == 0 ||
           (v.path.size() > dl && v.path[0] == '/' && v.path.compare(v.path.size() - dl, dl, DELETED) == 0);
}

/* Whether the mapping's whole file is the process's own installed program. */
static bool mapping_is_own_image(md_origin_cache *c, const md_vma &v)
{
    if (!is_memfd_or_deleted(v))
        return false;
    if (mapping_is_upgraded_package_file(c, v))
        return true;
    char path[96];
    snprintf(path, sizeof path, "/proc/%u/map_files/%llx-%llx", c->pid, (unsigned long long)v.start,
             (unsigned long long)v.end);
    int mfd = open(path, O_RDONLY | O_CLOEXEC);
    if (mfd < 0)
        return false;
    const md_file_digest *image = file_digest(c, mfd);
    close(mfd);
    if (image == nullptr)
        return false;
    md_file_digest want = *image; /* the cache may move while candidates are added */

    kvo_proc_stat ps;
    const char *origin = nullptr;
    if (kvo_read_proc_stat(c->pid, &ps) == 0 && ps.ppid > 0) {
        snprintf(path, sizeof path, "/proc/%u/exe", ps.ppid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && same_content(c, fd, want))
            origin = "the parent's executable";
        if (fd >= 0)
            close(fd);
    }
    std::string named = named_path(v.path);
    if (origin == nullptr && !named.empty()) {
        int fd = open_in_root(c->pid, named);
        if (fd >= 0 && same_content(c, fd, want))
            origin = "the file it is named after";
        if (fd >= 0)
            close(fd);
    }
    if (origin == nullptr) {
        int fd = open_started_program(c->pid);
        if (fd >= 0 && same_content(c, fd, want))
            origin = "the program it was started as";
        if (fd >= 0)
            close(fd);
    }
    if (origin != nullptr)
        MD_LOG(MD_LOG_TRACE, "pid %u: the ELF image in %s at 0x%llx has the content of %s: not reported", c->pid,
               v.path.c_str(), (unsigned long long)v.start, origin);
    return origin != nullptr;
}

static bool page_is_own_image(md_origin_cache *c, uint64_t page)
{
    if (!c->vmas_read) {
        c->vmas_read = true;
        if (md_proc_read_vmas(c->pid, &c->vmas) != 0)
            c->vmas.clear();
    }
    const md_vma *v = nullptr;
    for (const md_vma &m : c->vmas)
        if (page >= m.start && page < m.end) {
            v = &m;
            break;
        }
    if (v == nullptr)
        return false;
    for (const md_mapping_verdict &m : c->verdicts)
        if (m.start == v->start)
            return m.own;
    bool own = mapping_is_own_image(c, *v);
    c->verdicts.push_back({v->start, own});
    return own;
}

/* True when the read pages of the window hold an ELF header at a page start
 * and each one is in a mapping of the process's own installed program. */
static bool window_is_own_image(md_origin_cache *c, uint64_t address, const uint8_t *buf,
                                const std::vector<md_span> &spans)
{
    bool any = false;
    for (const md_span &sp : spans) {
        uint64_t first = (address + sp.offset + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
        for (uint64_t page = first; page + 4 <= address + sp.offset + sp.len; page += PAGE_BYTES) {
            if (memcmp(buf + (page - address), "\x7f" "ELF", 4) != 0)
                continue;
            if (!page_is_own_image(c, page))
                return false;
            any = true;
        }
    }
    return any;
}

static void drop(std::vector<uint32_t> *rules, const std::vector<uint32_t> &gone)
{
    size_t out = 0;
    for (uint32_t idx : *rules) {
        bool keep = true;
        for (uint32_t g : gone)
            keep = keep && g != idx;
        if (keep)
            (*rules)[out++] = idx;
    }
    rules->resize(out);
}

void md_drop_own_image_rules(const md_rule_set *set, uint32_t pid, uint64_t starttime, uint64_t scan_id,
                             uint64_t address, const uint8_t *buf, const std::vector<md_span> &spans,
                             std::vector<uint32_t> *owned, std::vector<uint32_t> *unlocated)
{
    std::vector<uint32_t> exempt;
    for (const std::vector<uint32_t> *list : {owned, unlocated})
        for (uint32_t idx : *list)
            if (rule_is_exempt(set, idx))
                exempt.push_back(idx);
    if (exempt.empty())
        return;
    thread_local md_origin_cache cache;
    if (cache.pid != pid || cache.starttime != starttime || cache.scan_id != scan_id) {
        cache = md_origin_cache();
        cache.pid = pid;
        cache.starttime = starttime;
        cache.scan_id = scan_id;
    }
    if (!window_is_own_image(&cache, address, buf, spans))
        return;
    drop(owned, exempt);
    drop(unlocated, exempt);
}
