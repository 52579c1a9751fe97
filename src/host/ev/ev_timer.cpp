/* Timers of libcl_ev: a per-thread list driven by the platform's uptime
 * clock (not uv timers), so a virtual clock drives them in tests.
 *
 * A handle is an id, not an address: closing a timer that is already gone
 * (a one-shot timer that has run, a double close, a handle from another
 * thread) finds nothing and does nothing, and an id is never reused. */
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "ev_internal.h"

static std::atomic<uintptr_t> s_next_timer_id{1};

static cl_timer *find_timer(ev_thread_state *st, uintptr_t id)
{
    for (cl_timer *t : st->timers)
        if (t->id == id)
            return t;
    return nullptr;
}

static void unlink_timer(ev_thread_state *st, cl_timer *t)
{
    auto it = std::find(st->timers.begin(), st->timers.end(), t);
    if (it != st->timers.end())
        st->timers.erase(it);
}

extern "C" void *cl_timerplus_start(uint64_t first_ms, uint64_t period_ms,
                                    cl_timer_cb cb, void *arg)
{
    if (!cb)
        return nullptr;
    ev_thread_state *st = ev_state();
    if (!st)
        return nullptr;
    cl_timer *t = new (std::nothrow) cl_timer();
    if (!t)
        return nullptr;
    t->id = s_next_timer_id.fetch_add(1);
    t->due_ms = kvo_uptime_ms() + first_ms;
    t->period_ms = period_ms;
    t->cb = cb;
    t->arg = arg;
    st->timers.push_back(t);
    return (void *)t->id;
}

extern "C" void cl_timerplus_close(void *timer)
{
    if (!timer)
        return;
    ev_thread_state *st = ev_state();
    if (!st)
        return;
    cl_timer *t = find_timer(st, (uintptr_t)timer);
    if (!t)
        return;
    unlink_timer(st, t);
    if (t->running)
        t->closed = 1; /* its own callback (or one below it) is still on the stack */
    else
        delete t;
}

int ev_run_due_timers(ev_thread_state *st)
{
    /* Only timers that exist when the pass starts take part: a timer started
     * by a callback (even with delay 0) runs at the next pump, and a periodic
     * timer runs at most once per pass. Each id is looked up again before its
     * turn, because an earlier callback may have closed it. */
    std::vector<uintptr_t> ids;
    ids.reserve(st->timers.size());
    for (cl_timer *t : st->timers)
        ids.push_back(t->id);
    uint64_t now = kvo_uptime_ms();
    int ran = 0;
    for (uintptr_t id : ids) {
        cl_timer *t = find_timer(st, id);
        if (!t || t->running || t->due_ms > now)
            continue;
        uint64_t start = kvo_uptime_ms();
        if (t->period_ms) {
            /* The next run counts from this one, so a stalled loop gives one
             * late run instead of a burst of catch-up runs. */
            t->due_ms = start + t->period_ms;
        } else {
            unlink_timer(st, t); /* spent: its handle is gone from now on */
            t->closed = 1;
        }
        t->running = 1;
        t->cb(t->arg);
        t->running = 0;
        ran++;
        if (t->closed)
            delete t;
    }
    return ran;
}

int64_t ev_next_timer_delay(ev_thread_state *st)
{
    if (st->timers.empty())
        return -1;
    uint64_t now = kvo_uptime_ms();
    uint64_t best = UINT64_MAX;
    for (cl_timer *t : st->timers) {
        if (t->running)
            continue; /* runs again only after its callback returns */
        uint64_t d = t->due_ms > now ? t->due_ms - now : 0;
        best = std::min(best, d);
    }
    if (best == UINT64_MAX)
        return -1;
    return best > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)best;
}

int ev_open_timer_count(ev_thread_state *st)
{
    return (int)st->timers.size();
}

void ev_free_all_timers(ev_thread_state *st)
{
    for (cl_timer *t : st->timers) {
        if (t->running)
            t->closed = 1;
        else
            delete t;
    }
    st->timers.clear();
}
