/* The module switch's system side on Linux: a watcher thread that looks at
 * the file every MS_POLL_MS, started when the library is loaded and joined
 * when it is unloaded; the library's directory from dladdr, the file's
 * version from stat. */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "host/obxbase.h"
#include "platform/clock.h"
#include "ms_watch.h"

extern "C" ms_conf g_ms_conf;

static pthread_t s_watcher;
static int s_watcher_started;
static pthread_mutex_t s_stop_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t s_stop_cond;
static int s_stop;

int ms_module_dir(char *out, size_t size)
{
    Dl_info info;
    memset(&info, 0, sizeof info);
    if (dladdr((void *)&g_ms_conf, &info) == 0 || info.dli_fname == NULL)
        return -1;
    const char *slash = strrchr(info.dli_fname, '/');
    int dir_len = slash ? (int)(slash - info.dli_fname) : 1;
    const char *dir = slash ? info.dli_fname : ".";
    int n = snprintf(out, size, "%.*s", dir_len, dir);
    return (n > 0 && (size_t)n < size) ? 0 : -1;
}

void ms_stamp_file(const char *path, ms_file_stamp *stamp)
{
    struct stat st;
    memset(stamp, 0, sizeof *stamp);
    if (stat(path, &st) != 0)
        return;
    stamp->exists = 1;
    stamp->dev = (uint64_t)st.st_dev;
    stamp->ino = (uint64_t)st.st_ino;
    stamp->size = (int64_t)st.st_size;
    stamp->mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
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
    ms_watch_state *st = (ms_watch_state *)arg;
    while (!ms_wait_stop(MS_POLL_MS))
        ms_watch_pass(st);
    free(st);
    return NULL;
}

__attribute__((constructor)) static void ms_load(void)
{
    ms_watch_state *st = (ms_watch_state *)calloc(1, sizeof *st);
    ms_watch_state local;
    ms_load_settings(st != NULL ? st : &local);
    if (st == NULL)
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
    s_watcher_started = pthread_create(&s_watcher, NULL, ms_watch, st) == 0;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (!s_watcher_started) {
        free(st);
        OBX_LOG(OBX_LOG_ERROR, "module switch: cannot start the watcher of its file; changes need a restart");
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
