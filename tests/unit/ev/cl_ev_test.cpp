/* libcl_ev: timers on the virtual clock, pump passes, nesting, the
 * run-until-empty loop and isolated threads. */
#include <gtest/gtest.h>

#include <uv.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/cl_ev.h"
#include "platform/win32.h"

namespace {

uint32_t this_thread_id(void)
{
#ifdef _WIN32
    return (uint32_t)GetCurrentThreadId();
#else
    return (uint32_t)gettid();
#endif
}

// The tests count this pair of calls as one pass: a pump hook is expected to run once for both
// together.
void pump(void)
{
    cl_ev_loop_nowait(1);
    cl_event_loop_once();
}

class EvTest : public ::testing::Test {
protected:
    void SetUp() override { kvo_clock_use_virtual(1000000, 1700000000, 0); }
    void TearDown() override
    {
        // The drain comes before the clock is changed, so a leftover timer is still waited for in
        // virtual time. A periodic timer left open would keep the loop from emptying, so tests
        // close theirs.
        cl_event_loop(); /* nothing may be left behind for the next test */
        kvo_clock_set(nullptr);
    }
};

// Timers hold a raw pointer to this log, so it must outlive them.
struct tick_log {
    std::vector<uint64_t> at; /* virtual uptime of every run */
    void *self = nullptr;     /* the timer's own handle */
    int close_after = 0;      /* close itself on this run (0: never) */
};

void record_tick(void *arg)
{
    tick_log *log = (tick_log *)arg;
    log->at.push_back(kvo_uptime_ms());
    // The run is logged before the check, so close_after = 2 closes the timer during its second
    // run, not after it.
    if (log->close_after && (int)log->at.size() == log->close_after)
        cl_timerplus_close(log->self);
}

TEST_F(EvTest, TimerRunsOnVirtualTimeOnlyInsidePumps)
{
    tick_log log;
    void *t = cl_timerplus_start(1000, 500, record_tick, &log);
    ASSERT_NE(t, nullptr);
    struct step {
        uint64_t advance;
        size_t runs_after;
    } steps[] = {{0, 0}, {999, 0}, {1, 1}, {0, 1}, {499, 1}, {1, 2}, {250, 2}, {250, 3}};
    // The first run is due at 1001000 and the next ones 500 apart. Advancing 999 stops 1 ms short,
    // the step {0, 1} shows that pumping again at the same time adds nothing, and two steps of 250
    // add up to one period.
    for (const step &s : steps) {
        kvo_clock_advance(s.advance);
        pump();
        EXPECT_EQ(log.at.size(), s.runs_after) << "after advancing " << s.advance;
    }
    EXPECT_EQ(log.at[0], 1001000u);
    EXPECT_EQ(log.at[1], 1001500u);
    EXPECT_EQ(log.at[2], 1002000u);
    cl_timerplus_close(t);
}

TEST_F(EvTest, FirstDelayZeroIsDueAtTheNextPumpNotAtStart)
{
    tick_log log;
    void *t = cl_timerplus_start(0, 10000, record_tick, &log);
    EXPECT_TRUE(log.at.empty()); /* starting never runs the callback */
    pump();
    ASSERT_EQ(log.at.size(), 1u);
    pump();
    EXPECT_EQ(log.at.size(), 1u); /* next one only after the period */
    cl_timerplus_close(t);
}

// Ten due times, 100 to 1000 ms after the start, have passed when the first pump comes, yet they
// give one run. The second pump shows that none were queued, and another 100 ms brings just one
// more.
TEST_F(EvTest, LateLoopGivesOneRunNotABurst)
{
    tick_log log;
    void *t = cl_timerplus_start(100, 100, record_tick, &log);
    kvo_clock_advance(1000);
    pump();
    pump();
    EXPECT_EQ(log.at.size(), 1u);
    kvo_clock_advance(100);
    pump();
    EXPECT_EQ(log.at.size(), 2u);
    cl_timerplus_close(t);
}

TEST_F(EvTest, CloseInsideOwnCallbackStopsIt)
{
    tick_log log;
    log.close_after = 2;
    // self is filled in only after the start call returns, which is early enough because starting
    // does not run the callback.
    log.self = cl_timerplus_start(0, 10, record_tick, &log);
    // The runs come at 0 and 10 ms; the second closes the timer, so the other eight pumps must add
    // nothing.
    for (int i = 0; i < 10; i++) {
        pump();
        kvo_clock_advance(10);
    }
    EXPECT_EQ(log.at.size(), 2u);
    cl_timerplus_close(log.self); /* already gone: a no-op, not a double free */
}

// A period of 0 makes the timer one-shot. Its handle may still be closed after the run, even
// twice, and closing a null handle is accepted too.
TEST_F(EvTest, OneShotTimerRunsOnceAndItsHandleGoesStale)
{
    tick_log log;
    void *t = cl_timerplus_start(5, 0, record_tick, &log);
    kvo_clock_advance(5);
    pump();
    kvo_clock_advance(100);
    pump();
    EXPECT_EQ(log.at.size(), 1u);
    cl_timerplus_close(t);
    cl_timerplus_close(t);
    cl_timerplus_close(nullptr);
}

struct closer {
    void *victim;
    int runs = 0;
};
void close_victim(void *arg)
{
    closer *c = (closer *)arg;
    c->runs++;
    cl_timerplus_close(c->victim);
}

TEST_F(EvTest, TimerClosedByAnEarlierCallbackOfTheSamePassDoesNotRun)
{
    closer c;
    tick_log victim_log;
    void *first = cl_timerplus_start(0, 0, close_victim, &c);
    // Both timers are due at once and the closer was started first, so it runs first. In the
    // opposite order the victim would have logged a run before being closed.
    c.victim = cl_timerplus_start(0, 50, record_tick, &victim_log);
    pump();
    EXPECT_EQ(c.runs, 1);
    EXPECT_TRUE(victim_log.at.empty());
    cl_timerplus_close(first);
}

struct starter {
    tick_log child;
    void *child_timer = nullptr;
};
void start_child_timer(void *arg)
{
    starter *s = (starter *)arg;
    if (!s->child_timer)
        s->child_timer = cl_timerplus_start(0, 0, record_tick, &s->child);
}

// The child has no delay, so it is already due when the callback starts it. Holding it for the
// next pass keeps callbacks that start such timers from extending one pass without end.
TEST_F(EvTest, TimerStartedByACallbackWaitsForTheNextPass)
{
    starter s;
    void *t = cl_timerplus_start(0, 0, start_child_timer, &s);
    pump();
    EXPECT_TRUE(s.child.at.empty());
    pump();
    EXPECT_EQ(s.child.at.size(), 1u);
    cl_timerplus_close(t);
}

/* ---- Nesting -------------------------------------------------------- */

struct nest_probe {
    int uv_iterations = 0; /* counted by a uv_prepare on the thread's loop */
    int outer_runs = 0;
    int inner_runs = 0;
    int iterations_seen_inside = -1;
    int in_pass_inside = 0;
};
// The timer callbacks here get a null argument and the prepare callback has none, so they reach
// the probe through this pointer. It refers to a test's local object and must be set before the
// first pump.
nest_probe *g_probe;

// libuv calls prepare handles once per loop iteration, so a change in this count reveals that
// uv_run was entered.
void count_iteration(uv_prepare_t *)
{
    g_probe->uv_iterations++;
}
void inner_tick(void *)
{
    g_probe->inner_runs++;
}
void outer_tick(void *)
{
    g_probe->outer_runs++;
    g_probe->in_pass_inside = cl_ev_in_pass();
    // Only the difference counts, since the outer pump may already have added iterations before
    // this callback.
    int before = g_probe->uv_iterations;
    pump(); /* as a handler that pumps from inside does */
    g_probe->iterations_seen_inside = g_probe->uv_iterations - before;
}

TEST_F(EvTest, NestedPumpRunsDueTimersButNotUvRunNorItself)
{
    nest_probe probe;
    g_probe = &probe;
    uv_prepare_t prep;
    uv_prepare_init((uv_loop_t *)cl_ev_thread_loop(), &prep);
    uv_prepare_start(&prep, count_iteration);

    void *outer = cl_timerplus_start(0, 1, outer_tick, nullptr);
    // The clock stands still in this test, so after its nested run inner is not due again for 1000
    // ms, and the outer pass does not run it twice.
    void *inner = cl_timerplus_start(0, 1000, inner_tick, nullptr);
    pump(); /* both due: outer runs first and pumps; inner runs nested */
    EXPECT_EQ(probe.outer_runs, 1) << "the running timer must not re-run in the nested pump";
    EXPECT_EQ(probe.inner_runs, 1);
    EXPECT_EQ(probe.iterations_seen_inside, 0) << "uv_run was re-entered";
    EXPECT_EQ(probe.in_pass_inside, 1);
    // Shows that the counter works at all; otherwise the zero seen inside would prove nothing.
    EXPECT_GT(probe.uv_iterations, 0);
    EXPECT_EQ(cl_ev_in_pass(), 0);

    cl_timerplus_close(outer);
    cl_timerplus_close(inner);
    uv_close((uv_handle_t *)&prep, nullptr);
    cl_event_loop(); /* finishes the close while prep is still in scope */
}

struct hook_probe {
    int calls = 0;
    int depth_max = 0;
    int depth = 0;
};
void counting_hook(void *ctx)
{
    hook_probe *h = (hook_probe *)ctx;
    h->calls++;
    h->depth++;
    if (h->depth > h->depth_max)
        h->depth_max = h->depth;
    // The first call pumps, which makes call 2 at depth 2. That call does not pump, so the
    // recursion ends with calls 2 and depth_max 2.
    if (h->calls == 1)
        pump(); /* re-enters the hooks once */
    h->depth--;
}

TEST_F(EvTest, PumpHooksRunEveryPassAndNestInsideThemselves)
{
    hook_probe h;
    ASSERT_EQ(cl_ev_add_pump_hook(counting_hook, &h), 0);
    // The repeated add still reports success but makes no second entry, so one removal is enough
    // and the next returns -1.
    ASSERT_EQ(cl_ev_add_pump_hook(counting_hook, &h), 0); /* not entered twice */
    pump();
    EXPECT_EQ(h.calls, 2);
    EXPECT_EQ(h.depth_max, 2);
    pump();
    EXPECT_EQ(h.calls, 3);
    EXPECT_EQ(cl_ev_remove_pump_hook(counting_hook, &h), 0);
    EXPECT_EQ(cl_ev_remove_pump_hook(counting_hook, &h), -1);
    pump();
    EXPECT_EQ(h.calls, 3);
}

/* ---- Run until empty -------------------------------------------------- */

TEST_F(EvTest, EventLoopReturnsWhenNothingIsLeft)
{
    EXPECT_EQ(cl_event_loop(), 0); /* empty: returns at once */

    tick_log once;
    cl_timerplus_start(5000, 0, record_tick, &once);
    tick_log periodic;
    // Without closing itself the periodic timer would keep the loop from ever returning. It runs
    // at 100, 200 and 300, and then only the one-shot at 5000 is left.
    periodic.close_after = 3;
    periodic.self = cl_timerplus_start(100, 100, record_tick, &periodic);
    uint64_t start = kvo_uptime_ms();
    EXPECT_EQ(cl_event_loop(), 0);
    ASSERT_EQ(periodic.at.size(), 3u);
    EXPECT_EQ(periodic.at[0], start + 100);
    EXPECT_EQ(periodic.at[2], start + 300);
    ASSERT_EQ(once.at.size(), 1u);
    EXPECT_EQ(once.at[0], start + 5000); /* waited through the virtual clock */
}

void close_uv_timer(uv_timer_t *t)
{
    uv_close((uv_handle_t *)t, nullptr);
}

TEST_F(EvTest, EventLoopWaitsForOpenUvHandles)
{
    // libuv uses this memory until the close completes, so the loop must not return before then.
    // The 1 ms delay runs on libuv's own clock, not the virtual one.
    uv_timer_t t;
    uv_timer_init((uv_loop_t *)cl_ev_thread_loop(), &t);
    uv_timer_start(&t, close_uv_timer, 1, 0);
    EXPECT_EQ(cl_event_loop(), 0);
    EXPECT_TRUE(uv_is_closing((uv_handle_t *)&t));
    /* The loop was closed; the next use opens a new one. */
    EXPECT_NE(cl_ev_thread_loop(), nullptr);
    EXPECT_EQ(cl_event_loop_once(), 0);
}

/* ---- Isolated threads ------------------------------------------------- */

struct thread_report {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    uint32_t tid = 0;
    void *loop = nullptr;
    size_t ticks = 0;
};

unsigned isolated_body(void *arg)
{
    thread_report *r = (thread_report *)arg;
    tick_log log;
    log.close_after = 4;
    log.self = cl_timerplus_start(0, 1000, record_tick, &log);
    cl_event_loop();
    std::lock_guard<std::mutex> lk(r->mu);
    r->tid = this_thread_id();
    r->loop = cl_ev_thread_loop();
    r->ticks = log.at.size();
    r->done = 1;
    r->cv.notify_all();
    return 0;
}

TEST_F(EvTest, IsolatedThreadHasItsOwnLoopAndTimers)
{
    tick_log main_log;
    void *main_timer = cl_timerplus_start(0, 0, record_tick, &main_log);
    thread_report r;
    HANDLE h = nullptr;
    uint32_t tid = 0;
    ASSERT_EQ(cl_ev_create_isolated_thread(&h, nullptr, nullptr, isolated_body, &r, 0, &tid), 0);
    EXPECT_NE(h, nullptr);
    EXPECT_NE(tid, 0u);
    {
        std::unique_lock<std::mutex> lk(r.mu);
        r.cv.wait(lk, [&] { return r.done; });
    }
    EXPECT_EQ(r.ticks, 4u);
    EXPECT_EQ(r.tid, tid);
    EXPECT_NE(r.loop, cl_ev_thread_loop());
#ifdef _WIN32
    /* A real thread handle: it names the thread and is signalled when the
     * thread has ended. */
    EXPECT_EQ(GetThreadId(h), (DWORD)tid);
    EXPECT_EQ(WaitForSingleObject(h, 120000), WAIT_OBJECT_0);
#endif
    EXPECT_TRUE(main_log.at.empty()) << "another thread ran this thread's timer";
    pump();
    EXPECT_EQ(main_log.at.size(), 1u);
    cl_timerplus_close(main_timer);
    CloseHandle(h);
}

TEST_F(EvTest, IsolatedThreadNeedsAFunction)
{
    // The nonzero starting values show that the failing call itself clears both outputs.
    HANDLE h = (HANDLE)1;
    uint32_t tid = 7;
    EXPECT_NE(cl_ev_create_isolated_thread(&h, nullptr, nullptr, nullptr, nullptr, 0, &tid), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(tid, 0u);
}

} // namespace
