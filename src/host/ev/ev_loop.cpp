/* libcl_ev: one uv loop per thread, pump passes and the run-until-empty loop.
 *
 * A pass is: socket I/O (uv_run), then due timers, then pump hooks. Libraries
 * built on this one (the IPC library) only read and queue in their uv
 * callbacks and do their real work in a hook, so handlers never run inside
 * uv_run and may themselves pump. */
#include <stdlib.h>

#include <algorithm>
#include <new>

#include "ev_internal.h"

namespace {

/* Owns the thread's state; its destructor runs at thread end (also for the
 * main thread at exit) and closes what is left of the loop. */
struct ev_thread_holder {
    ev_thread_state *st = nullptr;
    int dead = 0;
    ~ev_thread_holder()
    {
        dead = 1;
        delete st;
        st = nullptr;
    }
};

thread_local ev_thread_holder t_holder;

void noop_timer_cb(uv_timer_t *) {}

void close_walk_cb(uv_handle_t *h, void *)
{
    if (!uv_is_closing(h))
        uv_close(h, nullptr);
}

int open_loop(ev_thread_state *st)
{
    if (st->loop_open)
        return 0;
    if (uv_loop_init(&st->loop) != 0)
        return -1;
    uv_timer_init(&st->loop, &st->wakeup);
    /* Unreferenced: the wake-up timer alone never keeps the loop alive. */
    uv_unref((uv_handle_t *)&st->wakeup);
    st->wakeup_open = 1;
    st->loop_open = 1;
    return 0;
}

/* Closes the loop. With force, handles still open are closed too (their
 * owners' close callbacks are not called: this is the thread's end). */
void close_loop(ev_thread_state *st, int force)
{
    if (!st->loop_open)
        return;
    if (st->wakeup_open) {
        uv_close((uv_handle_t *)&st->wakeup, nullptr);
        st->wakeup_open = 0;
    }
    if (force)
        uv_walk(&st->loop, close_walk_cb, nullptr);
    uv_run(&st->loop, UV_RUN_DEFAULT); /* finishes the pending closes */
    if (uv_loop_close(&st->loop) == 0) {
        st->loop_open = 0;
        return;
    }
    /* An unreferenced handle of another library is still open: the loop
     * stays as it is, with a fresh wake-up timer. */
    uv_timer_init(&st->loop, &st->wakeup);
    uv_unref((uv_handle_t *)&st->wakeup);
    st->wakeup_open = 1;
}

void run_hooks(ev_thread_state *st)
{
    /* A hook may add or remove hooks (a handler that unregisters): walk a
     * copy and skip entries removed meanwhile. */
    std::vector<cl_pump_hook> hooks = st->hooks;
    for (const cl_pump_hook &h : hooks) {
        auto it = std::find_if(st->hooks.begin(), st->hooks.end(), [&](const cl_pump_hook &x) {
            return x.fn == h.fn && x.ctx == h.ctx;
        });
        if (it != st->hooks.end())
            h.fn(h.ctx);
    }
}

/* Waits for the next thing to do: I/O on the loop, or the next timer. */
void wait_for_work(ev_thread_state *st)
{
    int64_t delay = ev_next_timer_delay(st);
    if (uv_loop_alive(&st->loop)) {
        if (delay == 0) {
            uv_run(&st->loop, UV_RUN_NOWAIT);
            return;
        }
        /* Sockets are real: this waits in real time, woken early by I/O. */
        if (delay > 0) {
            uv_update_time(&st->loop);
            uv_timer_start(&st->wakeup, noop_timer_cb, (uint64_t)delay, 0);
        }
        uv_run(&st->loop, UV_RUN_ONCE);
        uv_timer_stop(&st->wakeup);
        return;
    }
    if (delay > 0) {
        /* Only timers are left: sleep through the clock seam, so a virtual
         * clock makes this wait cost nothing. */
        uint64_t d = (uint64_t)delay;
        kvo_clock_get()->sleep_ms(d > UINT32_MAX ? UINT32_MAX : (uint32_t)d);
    }
}

int loop_has_work(ev_thread_state *st)
{
    return (st->loop_open && uv_loop_alive(&st->loop)) || ev_open_timer_count(st) > 0;
}

void run_pass(ev_thread_state *st, int wait)
{
    if (st->pass_depth > 0) {
        /* Pump from inside a running pass (a handler or a timer callback
         * that pumps). uv_run is not reentrant, so socket I/O is left to the
         * next top-level pass; due timers (not those whose callback is on
         * the stack) and the hooks (queued requests) run here. */
        st->pass_depth++;
        ev_run_due_timers(st);
        run_hooks(st);
        st->pass_depth--;
        return;
    }
    st->pass_depth = 1;
    if (open_loop(st) == 0) {
        if (wait)
            wait_for_work(st);
        else {
            /* A request takes a poll to accept the connection and another
             * to read what it sent; three non-waiting polls let a pass see
             * both, so a client is answered in the same pass. */
            for (int i = 0; i < 3; i++)
                uv_run(&st->loop, UV_RUN_NOWAIT);
        }
    }
    ev_run_due_timers(st);
    run_hooks(st);
    st->pass_depth = 0;
}

} // namespace

ev_thread_state::~ev_thread_state()
{
    ev_free_all_timers(this);
    hooks.clear();
    close_loop(this, 1);
}

ev_thread_state *ev_state(void)
{
    if (t_holder.dead)
        return nullptr; /* the thread is ending */
    if (!t_holder.st) {
        t_holder.st = new (std::nothrow) ev_thread_state();
        if (!t_holder.st)
            return nullptr;
    }
    if (!t_holder.st->loop_open && open_loop(t_holder.st) != 0)
        return nullptr;
    return t_holder.st;
}

extern "C" int cl_ev_loop_nowait(int nowait)
{
    ev_thread_state *st = ev_state();
    if (!st)
        return -1;
    st->nowait_armed = nowait ? 1 : 0;
    return 0;
}

/* One pass; waits for work unless cl_ev_loop_nowait(1) armed it. Returns 1
 * when the loop still holds handles or timers, 0 when nothing is left, -1
 * when the thread has no loop. */
extern "C" int cl_event_loop_once(void)
{
    ev_thread_state *st = ev_state();
    if (!st)
        return -1;
    int wait = !st->nowait_armed;
    st->nowait_armed = 0;
    run_pass(st, wait);
    return loop_has_work(st);
}

extern "C" int cl_event_loop(void)
{
    ev_thread_state *st = ev_state();
    if (!st)
        return -1;
    st->nowait_armed = 0;
    if (st->pass_depth > 0) {
        /* Waiting until the loop is empty from inside one of its own passes
         * could never end; do one nested pass instead. */
        run_pass(st, 0);
        return -1;
    }
    while (loop_has_work(st))
        run_pass(st, 1);
    /* Pump hooks stay registered; they belong to their libraries. */
    close_loop(st, 0);
    return 0;
}

extern "C" int cl_ev_add_pump_hook(cl_pump_hook_fn fn, void *ctx)
{
    if (!fn)
        return -1;
    ev_thread_state *st = ev_state();
    if (!st)
        return -1;
    for (const cl_pump_hook &h : st->hooks)
        if (h.fn == fn && h.ctx == ctx)
            return 0;
    st->hooks.push_back(cl_pump_hook{fn, ctx});
    return 0;
}

extern "C" int cl_ev_remove_pump_hook(cl_pump_hook_fn fn, void *ctx)
{
    if (t_holder.dead || !t_holder.st)
        return -1;
    ev_thread_state *st = t_holder.st;
    auto it = std::find_if(st->hooks.begin(), st->hooks.end(), [&](const cl_pump_hook &x) {
        return x.fn == fn && x.ctx == ctx;
    });
    if (it == st->hooks.end())
        return -1;
    st->hooks.erase(it);
    return 0;
}

extern "C" void *cl_ev_thread_loop(void)
{
    ev_thread_state *st = ev_state();
    return st ? &st->loop : nullptr;
}

extern "C" int cl_ev_in_pass(void)
{
    if (t_holder.dead || !t_holder.st)
        return 0;
    return t_holder.st->pass_depth > 0;
}
