/* Memory-block dumps: a matched block is written to "@/../var/mem_block/"
 * under the MD5 of its bytes, the MD5 is recorded for the process and the
 * rule in the detection filter database, and the file is handed to the
 * file-upload plugin.
 *
 * Budget: the directory never holds more than dump_max_size bytes of
 * regular files. Its total is counted once (at the first write after the
 * start) and kept up to date by every write; a write that would pass the
 * budget first counts the directory again and removes files until the new
 * block fits: those the file-upload plugin has delivered (and files that
 * are no dump) first, oldest first, then, only if that is not enough, the
 * oldest dumps still waiting for delivery (counted and logged; the plugin
 * gives up their hand-offs as dropped when it finds the file gone).
 *
 * Every file operation works relative to a descriptor of the dump directory
 * opened without following a symbolic link, and never follows one at a file
 * name: a link planted in the directory is neither read, nor written
 * through, nor counted as a dump. A dump is written to a temporary name
 * created exclusively, synced and renamed into place, so that a reader
 * never sees a half-written file and a link at the final name is replaced,
 * not followed. Whatever stands at the temporary name (a stale file, a link,
 * a FIFO, a directory tree) is removed first, without following a link.
 * A dump whose write, sync or close failed is removed and never handed off;
 * the first failure of a run of them is logged, and the first success after.
 *
 * Runs on the plugin's worker thread inside the engine callback; the state
 * below is used without locks. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/obxbase.h"
#include "mem_trojans.h"
#include "mt_sqlite.h"
#include "platform/win32.h"
#include "plugins/file_upload_utils.h"

#define DUMP_DIR_TMPL "@/../var/mem_block/"
#define DUMP_DIR_SIZE 227
#define DUMP_PATH_SIZE (DUMP_DIR_SIZE + 33)
#define DUMP_MAX_BLOCK 5242880u
#define DUMP_TMP_PREFIX ".tmp."
/* How deep a tree planted at a temporary name is removed. */
#define DUMP_TMP_TREE_DEPTH 16
/* A missing file-upload plugin is retried at every hand-off, but said in the
 * log only once per this many milliseconds, so that a scan matching many
 * blocks does not flood the log with one line per block. */
#define UPLOAD_FAILURE_LOG_PERIOD_MS 3600000ull

/* Bytes of the regular files in the dump directory, once counted. */
static int s_dir_counted;
static int64_t s_dir_bytes;

/* Dumps that could not be written in the present run of failures. */
static uint64_t s_write_fail_run;

mt_dump_counters g_mt_dump_counters;

/* The sync of a dump before its rename; tests put one that fails. */
static mt_dump_sync_fn s_dump_sync;

void mem_trojans_set_dump_sync(mt_dump_sync_fn fn) { s_dump_sync = fn; }

/* File-upload binding: null until first needed, then kept. */
static void *s_upload_module;
static file_upload_add_fn s_add_upload_file;
static file_upload_was_sent_fn s_was_sent;
static int s_was_sent_missing;
static int s_upload_failure_logged;
static uint64_t s_upload_failure_logged_ms;

/* ---- Paths and the directory descriptor --------------------------------- */

/* The directory path without trailing '/': with one, open() would follow a
 * symbolic link at the last component whatever O_NOFOLLOW says. */
static void strip_trailing_slashes(const char *dir, char *out, size_t size)
{
    snprintf(out, size, "%s", dir);
    size_t n = strlen(out);
    while (n > 1 && out[n - 1] == '/')
        out[--n] = '\0';
}

/* A descriptor of dir, or -1 (errno set) when dir is missing, is not a
 * directory or is a symbolic link. */
static int open_dump_dir(const char *dir)
{
    char path[DUMP_DIR_SIZE];
    strip_trailing_slashes(dir, path, sizeof(path));
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* 1 when name is a regular file in the directory; a symbolic link, a
 * directory or anything else of that name is no dump. */
static int dump_present(int dfd, const char *name)
{
    struct stat st;
    return fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

/* The last component of a path the walk returned. */
static const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* 1 when text is 32 lowercase hex characters: only such a text is used as a
 * file name in the directory. */
static int md5_text_valid(const char *text)
{
    for (int i = 0; i < 32; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return 0;
    return text[32] == '\0';
}

/* Creates the dump directory 0700 when it is missing and opens it. An
 * existing directory that is a symbolic link, or anything but a directory,
 * is refused; one that others may enter loses their access. */
static int prepare_dump_dir(const char *dir)
{
    int created = mkdir(dir, 0700) == 0;
    if (!created && errno != EEXIST) {
        OBX_LOG(OBX_LOG_ERROR, "create dump path %s failed, errno: %d.\n", dir, errno);
        return -1;
    }
    int dfd = open_dump_dir(dir);
    if (dfd < 0) {
        int err = errno;
        OBX_LOG(OBX_LOG_ERROR, "open dump path %s failed, errno: %d%s.\n", dir, err,
                err == ELOOP || err == ENOTDIR ? " (not a directory or a symbolic link)" : "");
        return -1;
    }
    struct stat st;
    if (fstat(dfd, &st) == 0 && (created || (st.st_mode & 077) != 0) &&
        st.st_uid == geteuid()) {
        /* mkdir's mode is cut by the umask; a dump is process memory, so the
         * directory is the agent's alone whatever the umask or an earlier
         * hand made of it. */
        if (fchmod(dfd, 0700) != 0)
            OBX_LOG(OBX_LOG_WARN, "set mode of dump path %s failed, errno: %d.\n", dir, errno);
    }
    return dfd;
}

/* ---- MD5 ------------------------------------------------------------------ */

void mem_trojans_md5_hex(char *out, const uint8_t *data, uint32_t len)
{
    static const char k_hex[] = "0123456789abcdef";
    unsigned char digest[16] = {0};
    obx_md5_ctx ctx;
    obx_md5_init(&ctx);
    obx_md5_update(&ctx, data, len);
    obx_md5_final(&ctx, digest);
    for (int i = 0; i < 16; i++) {
        out[2 * i] = k_hex[digest[i] >> 4];
        out[2 * i + 1] = k_hex[digest[i] & 0x0f];
    }
}

/* ---- Size check and cleaning --------------------------------------------- */

/* Removes every regular file the walk of dir names; dfd is the directory. */
static void remove_dump_files(int dfd, dirwalk *walk)
{
    int32_t is_dir = 1;
    while (const char *path = dirwalk_read(walk, &is_dir)) {
        if (is_dir != 0)
            continue;
        const char *name = base_name(path);
        /* Looked at again relative to the descriptor: only a regular file
         * of this directory goes, never what a link names. */
        if (!dump_present(dfd, name))
            continue;
        if (unlinkat(dfd, name, 0) != 0)
            OBX_LOG(OBX_LOG_WARN, "remove dump file %s failed, errno: %d.\n", path, errno);
    }
}

/* Opens dir both ways: the descriptor every operation goes through, and the
 * walk that names the entries. 0, or -1 logged. */
static int open_dump_walk(const char *dir, int *dfd, dirwalk **walk)
{
    *dfd = open_dump_dir(dir);
    *walk = *dfd >= 0 ? dirwalk_create(dir, 0, 1, 65001) : NULL;
    if (*walk == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "open dump_path[%s] failed.\n", dir);
        if (*dfd >= 0)
            close(*dfd);
        *dfd = -1;
        return -1;
    }
    return 0;
}

int32_t mem_trojans_clean_dump_path(const char *dir)
{
    OBX_LOG(OBX_LOG_INFO, "==start to clean dump path.\n");
    int dfd;
    dirwalk *walk;
    if (open_dump_walk(dir, &dfd, &walk) != 0)
        return -1;
    remove_dump_files(dfd, walk);
    dirwalk_destroy(walk);
    close(dfd);
    s_dir_counted = 0; /* counted again before the next write */
    return 0;
}

/* One regular file of the directory as the budget sees it. */
struct dump_entry {
    std::string name;
    int64_t size;
    int64_t mtime_ns;
    int waiting; /* 1: a dump not yet delivered */
};

static int upload_was_sent(const char *md5);

/* The regular files of the directory (walk) and their total. */
static void list_dump_files(int dfd, dirwalk *walk, std::vector<dump_entry> *entries,
                            int64_t *total)
{
    *total = 0;
    int32_t is_dir = 1;
    while (const char *path = dirwalk_read(walk, &is_dir)) {
        if (is_dir != 0)
            continue;
        struct stat st;
        const char *name = base_name(path);
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue; /* gone since, or no regular file: not a dump */
        *total += (int64_t)st.st_size;
#ifdef _WIN32
        int64_t mtime_ns = (int64_t)st.st_mtime * 1000000000; /* whole seconds there */
#else
        int64_t mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
#endif
        if (entries != NULL)
            entries->push_back({name, (int64_t)st.st_size, mtime_ns, 0});
    }
}

/* Removes files until need more bytes fit in the budget: delivered dumps
 * and files that are no dump first, then dumps still waiting, oldest first
 * within each. Nothing of a subdirectory or a link is touched. */
static void make_room(int dfd, const char *dir, std::vector<dump_entry> *entries, int64_t need)
{
    int64_t budget = (int64_t)dump_max_size;
    for (dump_entry &e : *entries)
        e.waiting = md5_text_valid(e.name.c_str()) && !upload_was_sent(e.name.c_str());
    std::sort(entries->begin(), entries->end(), [](const dump_entry &x, const dump_entry &y) {
        if (x.waiting != y.waiting)
            return x.waiting < y.waiting;
        if (x.mtime_ns != y.mtime_ns)
            return x.mtime_ns < y.mtime_ns;
        return x.name < y.name;
    });
    uint32_t removed[2] = {0, 0};
    int64_t freed = 0;
    for (const dump_entry &e : *entries) {
        if (s_dir_bytes + need <= budget)
            break;
        if (unlinkat(dfd, e.name.c_str(), 0) != 0) {
            OBX_LOG(OBX_LOG_WARN, "remove dump file %s%s failed, errno: %d.\n", dir,
                    e.name.c_str(), errno);
            continue;
        }
        s_dir_bytes -= e.size;
        freed += e.size;
        removed[e.waiting]++;
    }
    g_mt_dump_counters.removed_delivered += removed[0];
    g_mt_dump_counters.removed_waiting += removed[1];
    OBX_LOG(removed[1] ? OBX_LOG_WARN : OBX_LOG_INFO,
            "dump budget: removed %u delivered or other file(s) and %u dump(s) waiting for "
            "delivery, %I64d bytes; %I64d bytes kept",
            removed[0], removed[1], freed, s_dir_bytes);
}

/* Holds the budget for a file of need bytes about to be written: counts the
 * directory when it was not counted yet, and when the kept total says the
 * file would not fit, counts it again (files may have gone since) and makes
 * room. 0, or -1 when the directory cannot be walked (logged). */
static int32_t hold_budget(int dfd, const char *dir, int64_t need, int recount)
{
    int64_t budget = (int64_t)dump_max_size;
    if (s_dir_counted && !recount && s_dir_bytes + need <= budget)
        return 0;
    dirwalk *walk = dirwalk_create(dir, 0, 1, 65001);
    if (walk == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "open dump_path[%s] failed.\n", dir);
        return -1;
    }
    std::vector<dump_entry> entries;
    list_dump_files(dfd, walk, &entries, &s_dir_bytes);
    dirwalk_destroy(walk);
    s_dir_counted = 1;
    if (s_dir_bytes + need > budget) {
        OBX_LOG(OBX_LOG_INFO, "dump block is over size, try to clean.\n");
        make_room(dfd, dir, &entries, need);
    }
    g_mt_dump_counters.dir_bytes = s_dir_bytes;
    return 0;
}

void mem_trojans_dump_start(void)
{
    s_dir_counted = 0;
    s_write_fail_run = 0;
}

int32_t mem_trojans_check_dump_size(const char *dir)
{
    int dfd = open_dump_dir(dir);
    if (dfd < 0) {
        OBX_LOG(OBX_LOG_ERROR, "open dump_path[%s] failed.\n", dir);
        return -1;
    }
    int32_t rc = hold_budget(dfd, dir, 0, 1);
    close(dfd);
    return rc;
}

/* ---- Writing one dump ------------------------------------------------------- */

/* Removes name in the directory whatever it is: a file, a link (never what
 * it points to), a FIFO, or a directory with everything below it, each
 * level opened without following a link. 0, or -1 (errno set). */
static int remove_entry(int dfd, const char *name, int depth)
{
    if (unlinkat(dfd, name, 0) == 0 || errno == ENOENT)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return -1;
    if (depth >= DUMP_TMP_TREE_DEPTH) {
        errno = ELOOP;
        return -1;
    }
    int sub = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        return -1;
    DIR *d = fdopendir(sub);
    if (d == NULL) {
        close(sub);
        return -1;
    }
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (remove_entry(dirfd(d), e->d_name, depth + 1) != 0)
            rc = -1;
    }
    closedir(d);
    if (rc != 0)
        return -1;
    return unlinkat(dfd, name, AT_REMOVEDIR);
}

/* A failed dump, counted; 1 when it is the first of a run of failures (a
 * full disk fails every dump until space is back), which alone is logged. */
static int dump_write_failed(const char *path, int err)
{
    g_mt_dump_counters.write_failures++;
    if (++s_write_fail_run > 1) {
        OBX_LOG(OBX_LOG_DEBUG, "dump of %s failed, errno: %d", path, err);
        return 0;
    }
    OBX_LOG(OBX_LOG_ERROR, "dump of %s failed, errno: %d; further failures are counted, "
                           "not logged, until a dump is written",
            path, err);
    return 1;
}

int mem_trojans_dump_failure_first(void) { return s_write_fail_run <= 1; }

/* Writes the block to a temporary name, syncs it and renames it to name.
 * 0, or -1 logged, with nothing left behind. */
static int32_t write_dump_file(int dfd, const char *path, const char *name, const md_mem_block *block)
{
    char tmp[64];
    snprintf(tmp, sizeof(tmp), DUMP_TMP_PREFIX "%s", name);
    int fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        /* Left by a dump that did not finish, or planted: whatever it is
         * goes (a link by its name only), and the file is made anew. */
        if (remove_entry(dfd, tmp, 0) != 0)
            OBX_LOG(OBX_LOG_WARN, "remove %s%s in the way failed, errno: %d.\n", path,
                    " (temporary name)", errno);
        fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        if (dump_write_failed(path, errno))
            OBX_LOG(OBX_LOG_ERROR, "fopen %s failed.\n", path);
        return -1;
    }
    /* 0600 under any umask: the file holds another process's memory. */
    fchmod(fd, 0600);
    size_t size = (size_t)block->size;
    ssize_t written = size > 0 ? write(fd, block->data, size) : 0;
    int err = written < 0 ? errno : ENOSPC;
    int ok = written >= 0 && (size_t)written == size;
    /* The data must be on disk before the name says it is there: a full
     * disk or an I/O error may show only at the sync or the close. */
    if (ok && (s_dump_sync != NULL ? s_dump_sync(fd) : fdatasync(fd)) != 0) {
        ok = 0;
        err = errno;
    }
    if (close(fd) != 0 && ok) {
        ok = 0;
        err = errno;
    }
    if (!ok) {
        unlinkat(dfd, tmp, 0);
        if (dump_write_failed(path, err))
            OBX_LOG(OBX_LOG_ERROR, "fwrite mem block failed.\n");
        return -1;
    }
    /* rename replaces whatever holds the final name (a planted link
     * included) by the new file itself. */
    if (renameat(dfd, tmp, dfd, name) != 0) {
        err = errno;
        unlinkat(dfd, tmp, 0);
        if (dump_write_failed(path, err))
            OBX_LOG(OBX_LOG_ERROR, "rename dump file to %s failed, errno: %d.\n", path, err);
        return -1;
    }
    s_dir_bytes += (int64_t)size;
    g_mt_dump_counters.dir_bytes = s_dir_bytes;
    g_mt_dump_counters.written++;
    if (s_write_fail_run > 0) {
        OBX_LOG(OBX_LOG_INFO, "dumps are written again, %I64u dump(s) failed before",
                s_write_fail_run);
        s_write_fail_run = 0;
    }
    return 0;
}

int mem_trojans_dump_exists(const char *md5)
{
    if (md5 == NULL || !md5_text_valid(md5))
        return 0;
    char dir[DUMP_DIR_SIZE] = {0};
    if (dirutils_path_transform(DUMP_DIR_TMPL, dir, sizeof(dir)) != 0)
        return 0;
    int dfd = open_dump_dir(dir);
    if (dfd < 0)
        return 0;
    int present = dump_present(dfd, md5);
    close(dfd);
    return present;
}

/* ---- File-upload binding ------------------------------------------------------ */

/* A failure line at the first failure and then at most once per period;
 * a success makes the next failure be said at once. */
static int upload_failure_may_log(void)
{
    uint64_t now = get_uptime_msec();
    if (s_upload_failure_logged && now - s_upload_failure_logged_ms < UPLOAD_FAILURE_LOG_PERIOD_MS)
        return 0;
    s_upload_failure_logged = 1;
    s_upload_failure_logged_ms = now;
    return 1;
}

/* 1 when the file-upload plugin says it delivered the dump of md5; 0 when
 * it has not, or cannot say (not loadable, or a plugin without the call):
 * then every dump counts as waiting. */
static int upload_was_sent(const char *md5)
{
    if (s_was_sent == NULL && !s_was_sent_missing) {
        if (s_upload_module == NULL)
            s_upload_module = dll_open(FILE_UPLOAD_MODULE);
        if (s_upload_module == NULL)
            return 0;
        s_was_sent = (file_upload_was_sent_fn)dll_get_addr(s_upload_module, FILE_UPLOAD_WAS_SENT_SYMBOL);
        if (s_was_sent == NULL) {
            s_was_sent_missing = 1;
            OBX_LOG(OBX_LOG_WARN, "file upload module has no %s: every dump counts as waiting",
                    FILE_UPLOAD_WAS_SENT_SYMBOL);
        }
    }
    return s_was_sent != NULL && s_was_sent(md5) == 1;
}

static int32_t add_upload_file(const char *path, const char *md5, const char *rule_id)
{
    if (s_add_upload_file == NULL) {
        if (s_upload_module == NULL) {
            s_upload_module = dll_open(FILE_UPLOAD_MODULE);
            if (s_upload_module == NULL) {
                if (upload_failure_may_log())
                    OBX_LOG(OBX_LOG_ERROR, "load file upload module %s failed, errno: %d\n",
                            FILE_UPLOAD_MODULE, (int)GetLastError());
                return -100;
            }
        }
        s_add_upload_file = (file_upload_add_fn)dll_get_addr(s_upload_module, FILE_UPLOAD_ADD_SYMBOL);
        if (s_add_upload_file == NULL) {
            if (upload_failure_may_log())
                OBX_LOG(OBX_LOG_ERROR, "load symbol _add_upload_file failed");
            dll_close(s_upload_module);
            s_upload_module = NULL;
            return -100;
        }
        s_upload_failure_logged = 0;
    }
    return s_add_upload_file(FILE_UPLOAD_KIND_MEM_BLOCK, path, md5, rule_id);
}

/* ---- One matched block ---------------------------------------------------------- */

/* The row of this process and rule, with the rest of every text field NUL. */
static void fill_row(mt_filter_record *row, const char *rule_id, const char *md5)
{
    memset(row, 0, sizeof *row);
    row->process_guid = g_cur_proc_guid;
    memcpy(row->rule_id, rule_id, strnlen(rule_id, sizeof(row->rule_id)));
    memcpy(row->md5, md5, strnlen(md5, sizeof(row->md5) - 1));
    row->last_sent_time = 0;
}

int32_t mem_trojans_dump_block(const md_detection_record *record, const md_mem_block *block)
{
    if (record == NULL || block == NULL)
        return 0;
    if (record->score < score_upload_threshold)
        return 0;
    if (block->size >= DUMP_MAX_BLOCK) {
        OBX_LOG(OBX_LOG_WARN, "mem block is over size, size = %d.\n", (int)block->size);
        return 0;
    }
    char dir[DUMP_DIR_SIZE] = {0};
    if (dirutils_path_transform(DUMP_DIR_TMPL, dir, sizeof(dir)) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "dump path too long: %s, errno: %d.\n", dir, ENAMETOOLONG);
        return -1;
    }
    int dfd = prepare_dump_dir(dir);
    if (dfd < 0)
        return -1;

    /* rule_id fills its 40 bytes without a terminator when it is that long. */
    char rule_id[sizeof(record->rule_id) + 1] = {0};
    memcpy(rule_id, record->rule_id, strnlen(record->rule_id, sizeof(record->rule_id)));
    char md5[33] = {0};
    select_mem_block_md5(rule_id, md5);

    mt_filter_record row;
    int stored = 0; /* the row names the present block's digest */
    if (md5[0] == '\0') {
        mem_trojans_md5_hex(md5, block->data, (uint32_t)block->size);
        fill_row(&row, rule_id, md5);
        stored = mt_step_stmt(MT_STMT_INSERT_RECORD, &row) == 0;
        if (!stored)
            OBX_LOG(OBX_LOG_WARN, "save md5 to db failed.\n");
    } else if (!md5_text_valid(md5) || !dump_present(dfd, md5)) {
        /* The dump of the stored MD5 is gone (cleaned, or never written):
         * the present block takes its place. A stored text that is no MD5
         * is never used as a file name. */
        memset(md5, 0, sizeof(md5));
        mem_trojans_md5_hex(md5, block->data, (uint32_t)block->size);
        fill_row(&row, rule_id, md5);
        stored = mt_step_stmt(MT_STMT_UPDATE_MD5, &row) == 0;
        if (!stored)
            OBX_LOG(OBX_LOG_WARN, "update md5 to db failed.\n");
    }

    char path[DUMP_PATH_SIZE] = {0};
    snprintf(path, sizeof(path), "%s%s", dir, md5);
    if (!dump_present(dfd, md5)) {
        /* Its failure does not stop the dump: the next write tries again. */
        hold_budget(dfd, dir, (int64_t)block->size, 0);
        if (write_dump_file(dfd, path, md5, block) != 0) {
            close(dfd);
            /* The row must not name a dump that is not there: the report
             * would carry its digest. Emptied, the next block writes it. */
            if (stored) {
                fill_row(&row, rule_id, "");
                if (mt_step_stmt(MT_STMT_UPDATE_MD5, &row) != 0)
                    OBX_LOG(OBX_LOG_WARN, "update md5 to db failed.\n");
            }
            return -1;
        }
    }
    close(dfd);
    OBX_LOG(OBX_LOG_DEBUG, "upload file %s rule id %s", path, rule_id);
    add_upload_file(path, md5, rule_id);
    return 0;
}
