/* Memory-block dumps: a matched block is written to "@/../var/mem_block/"
 * under the MD5 of its bytes, the MD5 is recorded for the process and the
 * rule in the detection filter database, and the file is handed to the
 * file-upload plugin. The directory is kept under dump_max_size by a check
 * that runs at most once a day and empties it when the budget is exceeded.
 *
 * Every file operation works relative to a descriptor of the dump directory
 * opened without following a symbolic link, and never follows one at a file
 * name: a link planted in the directory is neither read, nor written
 * through, nor counted as a dump. A dump is written to a temporary name
 * created exclusively and renamed into place, so that a reader never sees a
 * half-written file and a link at the final name is replaced, not followed.
 *
 * Runs on the plugin's worker thread inside the engine callback; the state
 * below is used without locks. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/obxbase.h"
#include "mem_trojans.h"
#include "mt_sqlite.h"
#include "platform/win32.h"
#include "plugins/file_upload_utils.h"

#define DUMP_DIR_TMPL "@/../var/mem_block/"
#define DUMP_DIR_SIZE 227
#define DUMP_PATH_SIZE (DUMP_DIR_SIZE + 33)
#define DUMP_MAX_BLOCK 5242880u
#define DUMP_CHECK_PERIOD_S 86400
#define DUMP_TMP_PREFIX ".tmp."
/* A missing file-upload plugin is retried at every hand-off, but said in the
 * log only once per this many milliseconds, so that a scan matching many
 * blocks does not flood the log with one line per block. */
#define UPLOAD_FAILURE_LOG_PERIOD_MS 3600000ull

/* Time of the last size check that could open the directory; 0 at start. */
static int64_t s_last_size_check;

/* File-upload binding: null until first needed, then kept. */
static void *s_upload_module;
static file_upload_add_fn s_add_upload_file;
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
    return 0;
}

int32_t mem_trojans_check_dump_size(const char *dir)
{
    int64_t now = kvo_wall_time();
    if (now > s_last_size_check && now - s_last_size_check < DUMP_CHECK_PERIOD_S) {
        OBX_LOG(OBX_LOG_DEBUG, "dont trigger dump path size check.\n");
        return 0;
    }
    int dfd;
    dirwalk *walk;
    if (open_dump_walk(dir, &dfd, &walk) != 0)
        return -1; /* the old time stays: the next dump tries again */
    s_last_size_check = now;
    int64_t budget = (int64_t)dump_max_size;
    int32_t is_dir = 1;
    while (const char *path = dirwalk_read(walk, &is_dir)) {
        if (is_dir != 0)
            continue;
        struct stat st;
        if (fstatat(dfd, base_name(path), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue; /* gone since, or no regular file: not a dump */
        budget -= (int64_t)st.st_size;
        if (budget < 0) {
            OBX_LOG(OBX_LOG_INFO, "dump block is over size, try to clean.\n");
            mem_trojans_clean_dump_path(dir);
            break;
        }
    }
    dirwalk_destroy(walk);
    close(dfd);
    return 0;
}

/* ---- Writing one dump ------------------------------------------------------- */

/* Writes the block to a temporary name and renames it to name. 0, or -1
 * logged, with nothing left behind. */
static int32_t write_dump_file(int dfd, const char *path, const char *name, const md_mem_block *block)
{
    char tmp[64];
    snprintf(tmp, sizeof(tmp), DUMP_TMP_PREFIX "%s", name);
    int fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && unlinkat(dfd, tmp, 0) == 0) {
        /* Left by a dump that did not finish; removing the name never
         * touches what a link of that name points to. */
        fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        OBX_LOG(OBX_LOG_ERROR, "fopen %s failed.\n", path);
        return -1;
    }
    /* 0600 under any umask: the file holds another process's memory. */
    fchmod(fd, 0600);
    size_t size = (size_t)block->size;
    ssize_t written = size > 0 ? write(fd, block->data, size) : 0;
    if (written < 0 || (size_t)written != size) {
        OBX_LOG(OBX_LOG_ERROR, "fwrite mem block failed.\n");
        close(fd);
        unlinkat(dfd, tmp, 0);
        return -1;
    }
    if (close(fd) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "fwrite mem block failed.\n");
        unlinkat(dfd, tmp, 0);
        return -1;
    }
    /* rename replaces whatever holds the final name (a planted link
     * included) by the new file itself. */
    if (renameat(dfd, tmp, dfd, name) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "rename dump file to %s failed, errno: %d.\n", path, errno);
        unlinkat(dfd, tmp, 0);
        return -1;
    }
    return 0;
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
    if (md5[0] == '\0') {
        mem_trojans_md5_hex(md5, block->data, (uint32_t)block->size);
        fill_row(&row, rule_id, md5);
        if (mt_step_stmt(MT_STMT_INSERT_RECORD, &row) != 0)
            OBX_LOG(OBX_LOG_WARN, "save md5 to db failed.\n");
    } else if (!md5_text_valid(md5) || !dump_present(dfd, md5)) {
        /* The dump of the stored MD5 is gone (cleaned, or never written):
         * the present block takes its place. A stored text that is no MD5
         * is never used as a file name. */
        memset(md5, 0, sizeof(md5));
        mem_trojans_md5_hex(md5, block->data, (uint32_t)block->size);
        fill_row(&row, rule_id, md5);
        if (mt_step_stmt(MT_STMT_UPDATE_MD5, &row) != 0)
            OBX_LOG(OBX_LOG_WARN, "update md5 to db failed.\n");
    }

    char path[DUMP_PATH_SIZE] = {0};
    snprintf(path, sizeof(path), "%s%s", dir, md5);
    if (!dump_present(dfd, md5)) {
        mem_trojans_check_dump_size(dir);
        if (write_dump_file(dfd, path, md5, block) != 0) {
            close(dfd);
            return -1;
        }
    }
    close(dfd);
    OBX_LOG(OBX_LOG_DEBUG, "upload file %s rule id %s", path, rule_id);
    add_upload_file(path, md5, rule_id);
    return 0;
}
