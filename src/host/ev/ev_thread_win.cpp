/* Isolated threads on Windows: a thread of the C runtime that runs fn(arg)
 * with a loop of its own. The thread starts suspended, so it cannot run fn
 * before its handle and id are in the caller's hands; the loop is opened
 * before fn runs and closed when the thread ends. */
#include <errno.h>
#include <process.h>

#include <new>

#include "ev_internal.h"

namespace {

struct start_args {
    cl_thread_fn fn;
    void *arg;
};

unsigned __stdcall isolated_main(void *p)
{
    start_args a = *(start_args *)p;
    delete (start_args *)p;
    ev_state(); /* the thread's loop exists before fn runs */
    return a.fn(a.arg);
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
    start_args *a = new (std::nothrow) start_args{fn, arg};
    if (!a)
        return ENOMEM;
    unsigned id = 0;
    /* _beginthreadex, not CreateThread: the runtime's per-thread state is set
     * up and released with the thread. */
    uintptr_t h = _beginthreadex(nullptr, 0, isolated_main, a, CREATE_SUSPENDED, &id);
    if (h == 0) {
        int err = errno ? errno : EAGAIN;
        delete a;
        return err;
    }
    if (tid)
        *tid = (uint32_t)id;
    ResumeThread((HANDLE)h);
    if (thread)
        *thread = (HANDLE)h;
    else
        CloseHandle((HANDLE)h);
    return 0;
}
