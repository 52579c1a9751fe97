/* kvo_file_upload.30.so: the file-upload plugin.
 * "_add_upload_file_with_msg" stores the hand-off (kind, path, MD5, rule id)
 * durably in the spool var/upload/files.* before it returns; a sender thread
 * delivers each file with its message to [server] file_url, or lists it in
 * var/upload/files.jsonl when no file_url is set (see file_sinks.cpp). The
 * same spool, retry and cap rules as the upload plugin; it starts on first
 * use and its sender ends when the module is unloaded.
 *
 * A dump whose content was delivered before (its digest is in
 * var/upload/files_sent, sent_digests.h) is not handed on again: the call
 * takes it (0), counts it as skipped in the status, and spools nothing. Every
 * walk dumps the blocks it matched, also those already delivered.
 * "_file_upload_was_sent" answers whether a digest was delivered, so that
 * the memory scanner's dump budget removes delivered dumps first. */
#include <atomic>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_upload.h"
#include "plugins/file_upload_utils.h"
#include "platform/win32.h"
#include "runtime.h"
#include "sent_digests.h"

#ifdef _WIN32
#define KVO_EXPORT extern "C" __declspec(dllexport)
#else
#define KVO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static upload_runtime g_rt;
static int g_started;

static void file_upload_unload(void);

/* The status file's counters of the sent digests. */
static void status_extra(cJSON *status)
{
    fu_sent_stats st;
    fu_sent_get_stats(&st);
    cJSON_AddNumberToObject(status, "skipped", (double)st.skipped);
    cJSON_AddNumberToObject(status, "digests_kept", (double)st.kept);
    cJSON_AddNumberToObject(status, "gone", (double)file_upload_gone_count());
}

static int32_t ensure_started(void)
{
    pthread_mutex_lock(&g_lock);
    if (g_started <= 0) {
        memset(&g_rt, 0, sizeof g_rt);
        g_rt.plugin = "file_upload";
        g_rt.spool_name = "files";
        g_rt.status_file = "files_status.json";
        g_rt.choose = file_upload_choose_sink;
        g_rt.status_extra = status_extra;
        /* Loaded before the sender starts, so that no spooled hand-off of a
         * delivered digest goes out again. */
        char sent_path[PATH_MAX];
        snprintf(sent_path, sizeof sent_path, "%s/var/upload/" FU_SENT_FILE, obx_get_root());
        fu_sent_open(sent_path, FU_SENT_MAX);
        g_started = upload_runtime_start(&g_rt) == 0 ? 1 : -1;
        /* Stopped at exit before the TLS library's own exit handler, which
         * the start registered: a sender still inside a transfer while
         * OpenSSL tears down would crash the exiting process. */
        static int at_exit_registered;
        if (g_started > 0 && !at_exit_registered)
            at_exit_registered = atexit(file_upload_unload) == 0;
    }
    int32_t rc = g_started > 0 ? 0 : -1;
    pthread_mutex_unlock(&g_lock);
    return rc;
}

/* kind: FILE_UPLOAD_KIND_MEM_BLOCK (3) for a memory-block dump; other
 * positive kinds are carried the same way. 0 taken; -1 not stored; -2 bad
 * arguments (path not absolute, MD5 not 32 lowercase hex digits, no rule). */
KVO_EXPORT int32_t _add_upload_file_with_msg(int32_t kind, const char *path, const char *md5,
                                             const char *rule_id)
{
    if (kind <= 0)
        return -2;
    char *text = file_upload_record(kind, path, md5, rule_id);
    if (!text)
        return -2;
    int32_t rc;
    if (ensure_started() != 0) {
        rc = -1;
    } else if (fu_sent_has(md5)) {
        OBX_LOG(OBX_LOG_DEBUG, "file_upload: %s: md5 %s already sent; skipped", path, md5);
        fu_sent_count_skip();
        rc = 0;
    } else {
        rc = spool_append(g_rt.sp, text, (uint32_t)strlen(text));
    }
    /* A full disk refuses every hand-off until space is back: the first of
     * such a run is logged as an error, the rest at debug level. */
    static std::atomic<uint64_t> s_refused_run{0};
    if (rc == -1) {
        OBX_LOG(++s_refused_run == 1 ? OBX_LOG_ERROR : OBX_LOG_DEBUG,
                "file_upload: cannot store the hand-off of %s", path);
    } else if (rc == 0 && s_refused_run.load() > 0) {
        OBX_LOG(OBX_LOG_INFO, "file_upload: hand-offs are stored again, %llu refused before",
                (unsigned long long)s_refused_run.exchange(0));
    }
    free(text);
    return rc;
}

/* 1 when a file of md5 was delivered, 0 when not (waiting, or never handed
 * off), -1 when the plugin cannot start. The memory scanner's dump budget
 * removes delivered dumps before those still waiting. */
KVO_EXPORT int32_t _file_upload_was_sent(const char *md5)
{
    if (ensure_started() != 0)
        return -1;
    return fu_sent_has(md5) ? 1 : 0;
}

KVO_EXPORT int kvo_file_upload_init(void)
{
    return ensure_started();
}

__attribute__((destructor)) static void file_upload_unload(void)
{
#ifdef _WIN32
    /* A started plugin is pinned (runtime.cpp): this runs only at the
     * process's exit, after Windows ended every other thread, possibly
     * inside a lock or a wait. Nothing is stopped or joined then: the
     * spool holds every record on disk already. */
    if (g_started > 0)
        return;
#endif
    pthread_mutex_lock(&g_lock);
    if (g_started > 0)
        upload_runtime_stop(&g_rt);
    if (g_started != 0)
        fu_sent_close();
    g_started = 0;
    pthread_mutex_unlock(&g_lock);
}
