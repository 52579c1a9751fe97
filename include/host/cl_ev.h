/* libcl_ev: threads that own an event loop, timers, and pumps (on libuv).
 *
 * Every thread has its own loop (created on first use). Timers and IPC
 * registrations bind to the calling thread's loop and run only inside that
 * thread's pumps. Timers are driven by the platform's clock seam (uptime),
 * so a virtual clock drives them in tests.
 *
 * One pump pass: a non-blocking uv_run (socket I/O; requests are only read
 * and queued there), then every due timer, then every pump hook (the IPC
 * library dispatches queued requests from its hook). Handlers therefore never
 * run inside uv_run. A pump called while a pass is already running on the
 * thread (a handler that pumps) does not re-enter uv_run: it runs due timers
 * and hooks only. */
#ifndef KVO_HOST_CL_EV_H
#define KVO_HOST_CL_EV_H

#include <stdint.h>

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned (*cl_thread_fn)(void *arg);
typedef void (*cl_timer_cb)(void *arg);

/* Starts a thread with its own loop running fn(arg). attr and reserved are
 * accepted for the call shape (pass null), flags 0. *thread receives a
 * platform thread HANDLE (release with CloseHandle; the thread is detached),
 * *tid the thread's id. 0 on success, else an errno value. */
int cl_ev_create_isolated_thread(HANDLE *thread, void *attr, void *reserved,
                                 cl_thread_fn fn, void *arg, int flags,
                                 uint32_t *tid);

/* Timer on the calling thread's loop: first run after first_ms (0: at the
 * next pump), then every period_ms counted from the previous run (0: once;
 * the handle is spent after that run). Null on failure. The handle is an id:
 * closing it again, after it is spent, or from inside its own callback is
 * safe; close it on the thread that started it. */
void *cl_timerplus_start(uint64_t first_ms, uint64_t period_ms, cl_timer_cb cb,
                         void *arg);
void cl_timerplus_close(void *timer); /* accepts null */

/* cl_ev_loop_nowait(1) arms the next cl_event_loop_once() as one pass that
 * does not wait; unarmed, the pass first waits for I/O or the next timer.
 * cl_event_loop_once returns 1 while handles or timers are left, 0 when
 * nothing is, -1 when the thread has no loop. */
int cl_ev_loop_nowait(int nowait);
int cl_event_loop_once(void);
/* Runs the calling thread's loop until no handle and no timer is left, then
 * closes it (the next use opens a new one); 0. Timers are waited for through
 * the clock seam, I/O in real time. Called inside a pass it makes one nested
 * pass and returns -1. */
int cl_event_loop(void);

/* For the libraries built on this one. */
typedef void (*cl_pump_hook_fn)(void *ctx);
int cl_ev_add_pump_hook(cl_pump_hook_fn fn, void *ctx);    /* calling thread */
int cl_ev_remove_pump_hook(cl_pump_hook_fn fn, void *ctx);
void *cl_ev_thread_loop(void); /* the calling thread's uv_loop_t* */
int cl_ev_in_pass(void);       /* 1 while a pump pass runs on this thread */

#ifdef __cplusplus
}
#endif

#endif
