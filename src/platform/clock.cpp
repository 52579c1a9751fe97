/* The clock seam: Sleep, the uptime clock, the wall clock and the local-time
 * offset all read one table, which tests replace with a virtual clock. */
#include "platform/win32.h"
#include "platform/clock.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <errno.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#ifdef _WIN32
/* GetTickCount64 is Windows' "time since system start" and keeps counting
 * during sleep, as CLOCK_BOOTTIME does on Linux. */
static uint64_t real_uptime_ms(void) { return GetTickCount64(); }

/* 100 ns units between 1601-01-01 and 1970-01-01. */
static const int64_t k_filetime_1970 = 116444736000000000LL;

static int64_t real_wall_ms(void)
{
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    int64_t t = (int64_t)(((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
    return (t - k_filetime_1970) / 10000;
}

static int64_t real_wall_time(void) { return real_wall_ms() / 1000; }

static void real_sleep_ms(uint32_t ms) { ::Sleep(ms); }

/* The zone's offset at that instant: the UTC time converted with the zone's
 * rules (daylight saving included), minus the UTC time. */
static int32_t real_tz_offset(int64_t utc_s)
{
    uint64_t t = (uint64_t)(utc_s * 10000000LL + k_filetime_1970);
    FILETIME utc = {(DWORD)t, (DWORD)(t >> 32)};
    SYSTEMTIME st_utc, st_local;
    FILETIME local;
    if (!FileTimeToSystemTime(&utc, &st_utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &st_utc, &st_local) ||
        !SystemTimeToFileTime(&st_local, &local))
        return 0;
    uint64_t l = ((uint64_t)local.dwHighDateTime << 32) | local.dwLowDateTime;
    return (int32_t)(((int64_t)l - (int64_t)t) / 10000000LL);
}
#else
static uint64_t real_uptime_ms(void)
{
    struct timespec ts;
    /* CLOCK_BOOTTIME keeps counting during suspend, like the Windows tick
     * count; it is "time since system start". */
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static int64_t real_wall_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int64_t real_wall_time(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec;
}

static void real_sleep_ms(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000u;
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int32_t real_tz_offset(int64_t utc_s)
{
    time_t t = (time_t)utc_s;
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return 0;
    return (int32_t)tm.tm_gmtoff;
}

#endif

static const kvo_clock_ops s_real_clock = {
    real_uptime_ms, real_wall_time, real_sleep_ms, real_tz_offset, real_wall_ms,
};

/* ---- Virtual clock -------------------------------------------------------
 * One atomic count of elapsed ns moves uptime and wall time together, so a
 * sleep on any thread is seen at once by every other thread. CPU time is a
 * second count that only the test moves (kvo_clock_advance_cpu). */
static std::atomic<uint64_t> s_virt_elapsed_ns{0};
static std::atomic<uint64_t> s_virt_cpu_ns{0};
static std::atomic<uint64_t> s_virt_start_uptime{0};
static std::atomic<int64_t> s_virt_start_wall_s{0};
static std::atomic<int32_t> s_virt_tz{0};

static uint64_t virt_uptime_ms(void)
{
    return s_virt_start_uptime.load() + s_virt_elapsed_ns.load() / 1000000u;
}

static int64_t virt_wall_ms(void)
{
    return s_virt_start_wall_s.load() * 1000 + (int64_t)(s_virt_elapsed_ns.load() / 1000000u);
}

static int64_t virt_wall_time(void)
{
    int64_t ms = virt_wall_ms();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

static std::atomic<kvo_sleep_hook_fn> s_sleep_hook{nullptr};
static std::atomic<void *> s_sleep_hook_ctx{nullptr};

static void virt_sleep_ns(uint64_t ns)
{
    kvo_sleep_hook_fn hook = s_sleep_hook.load();
    if (hook != nullptr) {
        /* The hook speaks ms: a pause shorter than 1 ms shows as 1. */
        uint64_t ms = (ns + 999999u) / 1000000u;
        hook(ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms, s_sleep_hook_ctx.load());
    }
    s_virt_elapsed_ns.fetch_add(ns);
    /* Let other threads run, as a real sleep would. */
    sched_yield();
}

static void virt_sleep_ms(uint32_t ms) { virt_sleep_ns((uint64_t)ms * 1000000u); }

static int32_t virt_tz_offset(int64_t utc_s) { return s_virt_tz.load(); }

static const kvo_clock_ops s_virtual_clock = {
    virt_uptime_ms, virt_wall_time, virt_sleep_ms, virt_tz_offset, virt_wall_ms,
};

static std::atomic<const kvo_clock_ops *> s_clock{&s_real_clock};

extern "C" void kvo_clock_set(const kvo_clock_ops *ops)
{
    s_clock.store(ops ? ops : &s_real_clock);
}

extern "C" const kvo_clock_ops *kvo_clock_get(void) { return s_clock.load(); }

extern "C" uint64_t kvo_uptime_ms(void) { return s_clock.load()->uptime_ms(); }

extern "C" int64_t kvo_wall_time(void) { return s_clock.load()->wall_time(); }

extern "C" int64_t kvo_wall_time_ms(void)
{
    const kvo_clock_ops *c = s_clock.load();
    if (c->wall_time_ms)
        return c->wall_time_ms();
    return c->wall_time() * 1000;
}

extern "C" int32_t kvo_tz_offset(int64_t utc_s) { return s_clock.load()->tz_offset(utc_s); }

extern "C" void kvo_clock_use_virtual(uint64_t start_uptime_ms, int64_t start_wall_s,
                                      int32_t tz_offset_s)
{
    s_virt_elapsed_ns.store(0);
    s_virt_cpu_ns.store(0);
    s_virt_start_uptime.store(start_uptime_ms);
    s_virt_start_wall_s.store(start_wall_s);
    s_virt_tz.store(tz_offset_s);
    s_sleep_hook.store(nullptr);
    s_clock.store(&s_virtual_clock);
}

extern "C" void kvo_clock_set_sleep_hook(kvo_sleep_hook_fn fn, void *ctx)
{
    s_sleep_hook_ctx.store(ctx);
    s_sleep_hook.store(fn);
}

extern "C" void kvo_clock_use_real(void) { kvo_clock_set(nullptr); }

extern "C" void kvo_clock_advance(uint64_t ms)
{
    if (s_clock.load() == &s_virtual_clock)
        s_virt_elapsed_ns.fetch_add(ms * 1000000u);
}

/* ---- Nanosecond time, pauses and CPU time ---------------------------------
 * The real clock reads CLOCK_MONOTONIC and the calling thread's CPU clock;
 * the virtual clock its two counts; a table a test installs gives ms from its
 * own uptime and sleep, and the real CPU time. */
static uint64_t timespec_ns(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

extern "C" uint64_t kvo_monotonic_ns(void)
{
    const kvo_clock_ops *c = s_clock.load();
    if (c == &s_real_clock)
        return timespec_ns(CLOCK_MONOTONIC);
    if (c == &s_virtual_clock)
        return s_virt_start_uptime.load() * 1000000u + s_virt_elapsed_ns.load();
    return c->uptime_ms() * 1000000u;
}

extern "C" void kvo_sleep_ns(uint64_t ns)
{
    const kvo_clock_ops *c = s_clock.load();
    if (c == &s_virtual_clock) {
        virt_sleep_ns(ns);
    } else if (c == &s_real_clock) {
        struct timespec ts;
        ts.tv_sec = (time_t)(ns / 1000000000u);
        ts.tv_nsec = (long)(ns % 1000000000u);
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    } else {
        uint64_t ms = (ns + 999999u) / 1000000u;
        c->sleep_ms(ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms);
    }
}

extern "C" uint64_t kvo_thread_cpu_ns(void)
{
    if (s_clock.load() == &s_virtual_clock)
        return s_virt_cpu_ns.load();
    return timespec_ns(CLOCK_THREAD_CPUTIME_ID);
}

extern "C" void kvo_monotonic_deadline(struct timespec *out, uint32_t ms)
{
    clock_gettime(CLOCK_MONOTONIC, out);
    out->tv_sec += ms / 1000;
    out->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (out->tv_nsec >= 1000000000L) {
        out->tv_sec++;
        out->tv_nsec -= 1000000000L;
    }
}

extern "C" void kvo_clock_advance_cpu(uint64_t ns)
{
    if (s_clock.load() == &s_virtual_clock)
        s_virt_cpu_ns.fetch_add(ns);
}

#ifndef _WIN32
extern "C" void Sleep(DWORD ms) { s_clock.load()->sleep_ms(ms); }
#endif

/* ---- Wakeable pauses -----------------------------------------------------
 * One epoch counter moved under a lock and a condition variable: a waker
 * moves it and wakes every pause; a pause compares it with the value its
 * caller read before testing what it waits on. */
static std::mutex s_wake_lock;
static std::condition_variable s_wake_cond;
static std::atomic<uint32_t> s_wake_epoch{0};

extern "C" uint32_t kvo_wake_epoch(void) { return s_wake_epoch.load(); }

extern "C" void kvo_wake_sleepers(void)
{
    {
        std::lock_guard<std::mutex> hold(s_wake_lock);
        s_wake_epoch.fetch_add(1);
    }
    s_wake_cond.notify_all();
}

extern "C" int kvo_sleep_wakeable(uint32_t ms, uint32_t epoch)
{
    const kvo_clock_ops *c = s_clock.load();
    if (s_wake_epoch.load() != epoch)
        return 1;
    if (c != &s_real_clock) {
        c->sleep_ms(ms);
        return s_wake_epoch.load() != epoch;
    }
    std::unique_lock<std::mutex> hold(s_wake_lock);
    return s_wake_cond.wait_for(hold, std::chrono::milliseconds(ms),
                                [epoch] { return s_wake_epoch.load() != epoch; })
               ? 1
               : 0;
}
