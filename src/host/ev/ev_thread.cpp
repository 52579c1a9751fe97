/* Isolated threads: a detached pthread that runs fn(arg) with a loop of its
 * own. The loop is opened before fn runs and closed when the thread ends. */
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "ev_internal.h"

namespace {

struct start_gate {
    std::mutex mu;
    std::condition_variable cv;
    cl_thread_fn fn;
    void *arg;
    int stage;   /* 0 created, 1 thread has its tid, 2 creator decided, 3 thread done reading */
    int go;      /* 1: run fn; 0: the creator failed, end at once */
    uint32_t tid;
};

void *isolated_main(void *p)
{
    start_gate *g = (start_gate *)p;
    cl_thread_fn fn;
    void *arg;
    int go;
    {
        std::unique_lock<std::mutex> lk(g->mu);
        g->tid = (uint32_t)gettid();
        g->stage = 1;
        g->cv.notify_all();
        g->cv.wait(lk, [&] { return g->stage == 2; });
        fn = g->fn;
        arg = g->arg;
        go = g->go;
        g->stage = 3;
        g->cv.notify_all();
    }
    /* g belongs to the creator and is gone from here on. */
    if (!go)
        return nullptr;
    ev_state(); /* the thread's loop exists before fn runs */
    fn(arg);
    return nullptr;
}

} // namespace

extern "C" int cl_ev_create_isolated_thread(HANDLE *thread, void *attr, void *reserved,
                                            cl_thread_fn fn, void *arg, int flags,
                                            uint32_t *tid)
{
    if (thread)
        *thread = nullptr;
    if (tid)
        *tid = 0;
    if (!fn)
        return EINVAL;
    start_gate g;
    g.fn = fn;
    g.arg = arg;
    g.stage = 0;
    g.go = 0;
    g.tid = 0;

    pthread_attr_t pa;
    if (pthread_attr_init(&pa) != 0)
        return ENOMEM;
    pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    pthread_t pt;
    int rc = pthread_create(&pt, &pa, isolated_main, &g);
    pthread_attr_destroy(&pa);
    if (rc != 0)
        return rc;

    /* The handle is made before fn may run, so a failure here stops the
     * thread before it does anything. */
    HANDLE h = kvo_thread_handle_new((uint64_t)pt);
    std::unique_lock<std::mutex> lk(g.mu);
    g.cv.wait(lk, [&] { return g.stage == 1; });
    g.go = h ? 1 : 0;
    g.stage = 2;
    g.cv.notify_all();
    g.cv.wait(lk, [&] { return g.stage == 3; });
    if (!h)
        return ENOMEM;
    if (thread)
        *thread = h;
    else
        CloseHandle(h);
    if (tid)
        *tid = g.tid;
    return 0;
}
