/* Handle registry, CloseHandle, thread handles and TerminateThread. */
#include "handles.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <unordered_set>

static std::mutex s_handles_lock;
static std::unordered_set<kvo_handle *> *s_handles;

HANDLE kvo_handle_publish(kvo_handle *h)
{
    std::lock_guard<std::mutex> g(s_handles_lock);
    if (!s_handles)
        s_handles = new (std::nothrow) std::unordered_set<kvo_handle *>();
    if (!s_handles)
        return nullptr;
    s_handles->insert(h);
    return (HANDLE)h;
}

static kvo_handle *find_locked(HANDLE h, uint32_t kind)
{
    if (!h || h == INVALID_HANDLE_VALUE || !s_handles)
        return nullptr;
    auto it = s_handles->find((kvo_handle *)h);
    if (it == s_handles->end())
        return nullptr;
    if (kind != KVO_H_ANY && (*it)->kind != kind)
        return nullptr;
    return *it;
}

kvo_handle *kvo_handle_lookup(HANDLE h, uint32_t kind)
{
    std::lock_guard<std::mutex> g(s_handles_lock);
    kvo_handle *r = find_locked(h, kind);
    if (!r)
        SetLastError(ERROR_INVALID_HANDLE);
    return r;
}

BOOL kvo_handle_close(HANDLE h, uint32_t kind)
{
    kvo_handle *r;
    {
        std::lock_guard<std::mutex> g(s_handles_lock);
        r = find_locked(h, kind);
        if (!r) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        s_handles->erase(r);
    }
    /* Outside the lock: a library's destroy runs dlclose, and with it the
     * library's own destructors, which may close handles of their own. */
    return r->destroy(r);
}

extern "C" BOOL CloseHandle(HANDLE h) { return kvo_handle_close(h, KVO_H_ANY); }

/* ---- Thread handles ---------------------------------------------------- */

struct thread_handle {
    kvo_handle base;
    pthread_t thread;
};

static BOOL destroy_thread(kvo_handle *h)
{
    /* Closing a thread handle only drops the wrapper, as on Windows the
     * thread itself runs on. */
    delete (thread_handle *)h;
    return TRUE;
}

extern "C" HANDLE kvo_thread_handle_new(uint64_t pthread_id)
{
    thread_handle *t = new (std::nothrow) thread_handle;
    if (!t) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->base.kind = KVO_H_THREAD;
    t->base.destroy = destroy_thread;
    t->thread = (pthread_t)pthread_id;
    HANDLE r = kvo_handle_publish(&t->base);
    if (!r) {
        delete t;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return r;
}

/* Linux has no forced thread stop; pthread_cancel is the nearest. The thread
 * ends at its next cancellation point (sleep, read, wait ...), not at once,
 * and the exit code is not kept. */
extern "C" BOOL TerminateThread(HANDLE thread, DWORD exit_code)
{
    thread_handle *t = (thread_handle *)kvo_handle_lookup(thread, KVO_H_THREAD);
    if (!t)
        return FALSE;
    int rc = pthread_cancel(t->thread);
    if (rc != 0) {
        SetLastError((DWORD)rc);
        return FALSE;
    }
    return TRUE;
}
