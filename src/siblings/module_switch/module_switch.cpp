/* kvo_module_switch.1.so: the agent's module switch.
 *
 * Exports the record g_ms_conf (include/plugins/module_switch.h), filled from
 * <root>/config/module_switch.ini when the library is loaded and kept in step
 * with that file by a small watcher thread, so that "kvo-ctl switch mem_scan
 * off|on" takes effect within a second. Readers (the memory scanner, the
 * host) read the record without a lock; each field is written with a single
 * store of its own width.
 *
 * kvo_ms_set_mem_scan changes the record in memory only: the host turns
 * scanning off with it at shutdown, while the file keeps the operator's
 * choice for the next start. The file is read again only when it changes. */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "host/obx_settings.h"
#include "host/obxbase.h"
#include "platform/clock.h"
#include "platform/win32.h"
#include "plugins/module_switch.h"
#include "ms_publish.h"

#define MS_EXPORT extern "C" __attribute__((visibility("default")))
#define MS_POLL_MS 500
#define MS_INI_SECTION "module_switch"
#define MS_INI_NAME "module_switch.ini"

/* A definition, hence the braces: extern "C" alone would only declare it. */
extern "C" {
__attribute__((visibility("default"))) ms_conf g_ms_conf;
}

/* The four settings as read from the file (ms_settings, in ms_publish.h);
 * missing file or key: defaults. */
static const ms_settings k_ms_defaults = {1, 0, 1, 1};

/* What identifies one version of the file: a rewrite in place changes size or
 * mtime, a replace by rename changes the inode. */
typedef struct ms_file_stamp {
    int exists;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
} ms_file_stamp;

static pthread_t s_watcher;
static int s_watcher_started;
static pthread_mutex_t s_stop_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t s_stop_cond;
static int s_stop;
static ms_settings s_loaded; /* what the file said at load; the watcher's start */

/* <root>/config/module_switch.ini; when the host has not set a root yet,
 * the root is the parent of the directory holding this library. */
static int ms_ini_path(char *out, size_t size)
{
    const char *root = obx_get_root();
    if (root != NULL && root[0] != '\0') {
        int n = snprintf(out, size, "%s/config/" MS_INI_NAME, root);
        return (n > 0 && (size_t)n < size) ? 0 : -1;
    }
    Dl_info info;
    memset(&info, 0, sizeof info);
    if (dladdr((void *)&g_ms_conf, &info) == 0 || info.dli_fname == NULL)
        return -1;
    const char *slash = strrchr(info.dli_fname, '/');
    int dir_len = slash ? (int)(slash - info.dli_fname) : 1;
    const char *dir = slash ? info.dli_fname : ".";
    int n = snprintf(out, size, "%.*s/../config/" MS_INI_NAME, dir_len, dir);
    return (n > 0 && (size_t)n < size) ? 0 : -1;
}

static void ms_stamp_file(const char *path, ms_file_stamp *stamp)
{
    struct stat st;
    memset(stamp, 0, sizeof *stamp);
    if (stat(path, &st) != 0)
        return;
    stamp->exists = 1;
    stamp->dev = st.st_dev;
    stamp->ino = st.st_ino;
    stamp->size = st.st_size;
    stamp->mtime = st.st_mtim;
}

static int ms_same_stamp(const ms_file_stamp *a, const ms_file_stamp *b)
{
    return a->exists == b->exists && a->dev == b->dev && a->ino == b->ino &&
           a->size == b->size && a->mtime.tv_sec == b->mtime.tv_sec &&
           a->mtime.tv_nsec == b->mtime.tv_nsec;
}

/* Reads one key as its table reads it: a decimal integer within the range
 * of its field. A missing key gives the default. A value that is not a
 * number, or does not fit the field, keeps the previous value (at the first
 * read: the default) with a warning: cast into the field, 65536 would read
 * as 0 and turn scanning off. */
static long long ms_read_key(ini_file *ini, const char *path, const char *key, long long prev)
{
    const obx_setting *k = obx_setting_find("module_switch.ini", MS_INI_SECTION, key);
    const char *text = ini_file_get(ini, MS_INI_SECTION, key);
    if (text == NULL)
        return k->def;
    int64_t value = prev;
    const char *why = NULL;
    if (obx_setting_read(k, text, prev, &value, &why) == 0)
        return value;
    if (strcmp(why, "is not a number") == 0)
        OBX_LOG_CONSOLE(OBX_LOG_WARN, "module switch: [%s] = \"%s\" in %s is not a number, keeping %I64d",
                        key, text, path, (int64_t)prev);
    else
        OBX_LOG_CONSOLE(OBX_LOG_WARN,
                        "module switch: [%s] = \"%s\" in %s is out of range %I64d..%I64d, keeping %I64d",
                        key, text, path, (int64_t)k->lo, (int64_t)k->hi, (int64_t)prev);
    return value;
}

/* The file's settings over prev (what the file said last time). */
static void ms_read_file(const char *path, const ms_settings *prev, ms_settings *out)
{
    *out = k_ms_defaults;
    ini_file *ini = ini_file_load(path);
    if (ini == NULL)
        return;
    out->in_force = (uint16_t)ms_read_key(ini, path, "in_force", prev->in_force);
    out->mode = (uint32_t)ms_read_key(ini, path, "mode", prev->mode);
    out->mem_scan = (int16_t)ms_read_key(ini, path, "mem_scan", prev->mem_scan);
    out->mem_scan_alt = (int16_t)ms_read_key(ini, path, "mem_scan_alt", prev->mem_scan_alt);
    ini_file_free(ini);
}

/* Field by field: the record has padding, which memcmp would compare too. */
static int ms_same_settings(const ms_settings *a, const ms_settings *b)
{
    return a->in_force == b->in_force && a->mode == b->mode && a->mem_scan == b->mem_scan &&
           a->mem_scan_alt == b->mem_scan_alt;
}

static void ms_publish(const ms_settings *s)
{
    ms_publish_to(&g_ms_conf, s, NULL, NULL);
    kvo_wake_sleepers();
}

static void ms_log_settings(const ms_settings *s, const char *path)
{
    OBX_LOG(OBX_LOG_INFO, "module switch: in_force %d mode %u mem_scan %d mem_scan_alt %d (%s)",
            (int)s->in_force, (unsigned)s->mode, (int)s->mem_scan,
            (int)s->mem_scan_alt, path);
}

MS_EXPORT void kvo_ms_set_mem_scan(int16_t on)
{
    __atomic_store_n(&g_ms_conf.mem_scan, on, __ATOMIC_RELEASE);
    __atomic_store_n(&g_ms_conf.mem_scan_alt, on, __ATOMIC_RELEASE);
    kvo_wake_sleepers();
}

/* Waits up to ms on the stop condition; 1 when asked to stop. */
static int ms_wait_stop(int ms)
{
    struct timespec until;
    kvo_monotonic_deadline(&until, (uint32_t)ms);
    pthread_mutex_lock(&s_stop_lock);
    while (!s_stop) {
        if (pthread_cond_timedwait(&s_stop_cond, &s_stop_lock, &until) != 0)
            break;
    }
    int stop = s_stop;
    pthread_mutex_unlock(&s_stop_lock);
    return stop;
}

static void *ms_watch(void *arg)
{
    ms_file_stamp seen = *(ms_file_stamp *)arg;
    free(arg);
    ms_settings last = s_loaded;
    while (!ms_wait_stop(MS_POLL_MS)) {
        char path[1024];
        if (ms_ini_path(path, sizeof path) != 0)
            continue;
        ms_file_stamp now;
        ms_stamp_file(path, &now);
        if (ms_same_stamp(&now, &seen))
            continue;
        seen = now;
        ms_settings next;
        ms_read_file(path, &last, &next);
        ms_publish(&next);
        if (!ms_same_settings(&next, &last))
            ms_log_settings(&next, path);
        last = next;
    }
    return NULL;
}

__attribute__((constructor)) static void ms_load(void)
{
    char path[1024] = {0};
    ms_settings s = k_ms_defaults;
    ms_file_stamp *stamp = (ms_file_stamp *)calloc(1, sizeof *stamp);
    if (ms_ini_path(path, sizeof path) == 0) {
        if (stamp != NULL)
            ms_stamp_file(path, stamp);
        ms_read_file(path, &k_ms_defaults, &s);
        ms_log_settings(&s, path);
    }
    ms_publish(&s);
    s_loaded = s;
    if (stamp == NULL)
        return;

    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&s_stop_cond, &attr);
    pthread_condattr_destroy(&attr);

    /* The watcher takes no signals: the host waits for them on its own thread. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    s_watcher_started = pthread_create(&s_watcher, NULL, ms_watch, stamp) == 0;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (!s_watcher_started) {
        free(stamp);
        OBX_LOG(OBX_LOG_ERROR, "module switch: cannot start the watcher of %s; changes need a restart",
                path);
    }
}

__attribute__((destructor)) static void ms_unload(void)
{
    if (!s_watcher_started)
        return;
    pthread_mutex_lock(&s_stop_lock);
    s_stop = 1;
    pthread_cond_signal(&s_stop_cond);
    pthread_mutex_unlock(&s_stop_lock);
    pthread_join(s_watcher, NULL);
    s_watcher_started = 0;
}
