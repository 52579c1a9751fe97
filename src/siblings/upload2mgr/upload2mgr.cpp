/* kvo_upload2mgr.2.so: the upload plugin. "_upload2mgr" stores an envelope
 * durably in the spool var/upload/events.* before it returns; a sender
 * thread delivers the spool to the sink chosen in config/upload.ini (file,
 * HTTPS or Kafka, see sink.h).
 *
 * The plugin starts on first use: either the host's call of
 * kvo_upload2mgr_init or the first envelope, whichever comes first (the
 * memory scanner may bind the module before the host gets to it). It has no
 * worker the host waits for; the sender ends when the module is unloaded,
 * which at the agent's stop is the process's exit. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "plugins/upload2mgr.h"
#include "runtime.h"

#ifdef _WIN32
#define KVO_EXPORT extern "C" __declspec(dllexport)
#else
#define KVO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static upload_runtime g_rt;
static int g_started; /* 1 running, -1 the spool could not be opened */

static void upload2mgr_unload(void);

static int32_t ensure_started(void)
{
    pthread_mutex_lock(&g_lock);
    if (g_started <= 0) {
        memset(&g_rt, 0, sizeof g_rt);
        g_rt.plugin = "upload2mgr";
        g_rt.spool_name = "events";
        g_rt.status_file = "status.json";
        g_rt.choose = upload_choose_sink;
        g_rt.keeps_history = 1;
        /* A failed open is tried again at the next call. */
        g_started = upload_runtime_start(&g_rt) == 0 ? 1 : -1;
        /* Stopped at exit before the TLS library's own exit handler, which
         * the start registered: a sender still inside a transfer while
         * OpenSSL tears down would crash the exiting process. */
        static int at_exit_registered;
        if (g_started > 0 && !at_exit_registered)
            at_exit_registered = atexit(upload2mgr_unload) == 0;
    }
    int32_t rc = g_started > 0 ? 0 : -1;
    pthread_mutex_unlock(&g_lock);
    return rc;
}

/* kind: UPLOAD2MGR_KIND_EVENT (6), an event envelope; flag: 1 asks for the
 * durable path, which is the only one this plugin has, so 0 is taken the
 * same way. Results: 0 stored; -1 not stored (spool unusable or the write
 * failed); -2 bad arguments (unknown kind, no text, empty or above
 * [spool] max_record_kib). */
KVO_EXPORT int _upload2mgr(int kind, const char *text, uint32_t len, int flag)
{
    if (kind != UPLOAD2MGR_KIND_EVENT || !text || len == 0 || (flag != 0 && flag != 1))
        return -2;
    if (ensure_started() != 0)
        return -1;
    int32_t rc = spool_append(g_rt.sp, text, len);
    /* The spool logs the first refusal of an outage and counts every one
     * (status.json write_failures); one line per refused envelope would
     * flood the log while the disk is full. */
    if (rc == -1)
        OBX_LOG(OBX_LOG_DEBUG, "upload2mgr: cannot store an envelope of %u bytes in the spool", len);
    return rc;
}

KVO_EXPORT int kvo_upload2mgr_init(void)
{
    return ensure_started();
}

__attribute__((destructor)) static void upload2mgr_unload(void)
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
    g_started = 0;
    pthread_mutex_unlock(&g_lock);
}
