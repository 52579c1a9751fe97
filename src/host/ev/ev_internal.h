/* Per-thread state of libcl_ev, shared by its source files. */
#ifndef KVO_HOST_EV_INTERNAL_H
#define KVO_HOST_EV_INTERNAL_H

#include <stdint.h>

#include <uv.h>

#include <vector>

#include "host/cl_ev.h"

struct cl_timer {
    uintptr_t id;       /* the handle given out; never reused in a process */
    uint64_t due_ms;    /* uptime at which it runs next */
    uint64_t period_ms; /* 0: runs once */
    cl_timer_cb cb;
    void *arg;
    int running;        /* its callback is on the stack */
    int closed;         /* closed (or spent) while running: freed when the callback returns */
};

struct cl_pump_hook {
    cl_pump_hook_fn fn;
    void *ctx;
};

struct ev_thread_state {
    uv_loop_t loop;
    int loop_open;        /* loop initialised and not yet closed */
    uv_timer_t wakeup;    /* wakes a waiting uv_run for the next timer */
    int wakeup_open;
    int pass_depth;       /* > 0 while a pump pass runs on this thread */
    int nowait_armed;     /* set by cl_ev_loop_nowait(1) */
    std::vector<cl_timer *> timers;
    std::vector<cl_pump_hook> hooks;

    ~ev_thread_state();
};

/* The calling thread's state; the loop is opened on first use. Null only when
 * libuv cannot initialise a loop or the thread is ending. */
ev_thread_state *ev_state(void);

/* Runs every due timer of the thread once (timers whose callback is already
 * on the stack are skipped). Returns the number run. */
int ev_run_due_timers(ev_thread_state *st);
/* ms until the next open timer is due: 0 when one is due now, -1 when no
 * timer is open. */
int64_t ev_next_timer_delay(ev_thread_state *st);
int ev_open_timer_count(ev_thread_state *st);
void ev_free_all_timers(ev_thread_state *st);

#endif
