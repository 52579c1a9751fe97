/* The clock seam in nanoseconds, for code that measures short spans and
 * paces itself (the detection engine's throttle, time limit and progress).
 * It reads the same table as kvo_uptime_ms and Sleep (platform/win32.h), so
 * the virtual clock of the tests drives it too:
 *   - kvo_monotonic_ns: CLOCK_MONOTONIC; on the virtual clock its uptime in
 *     ns, moved by sleeps and kvo_clock_advance.
 *   - kvo_sleep_ns: a pause (nanosleep, resumed after signals); on the
 *     virtual clock time moves at once and the sleep hook sees it in ms.
 *   - kvo_thread_cpu_ns: CPU time of the calling thread; on the virtual
 *     clock one count shared by every thread, which only
 *     kvo_clock_advance_cpu moves (a test scripts the CPU a job used), and
 *     kvo_clock_use_virtual sets to 0.
 * Without a table of its own for these, a clock table a test installs gives
 * its uptime in ms and sleeps in ms rounded up; the CPU time is then real. */
#ifndef KVO_PLATFORM_CLOCK_H
#define KVO_PLATFORM_CLOCK_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t kvo_monotonic_ns(void);
void kvo_sleep_ns(uint64_t ns);
uint64_t kvo_thread_cpu_ns(void);
void kvo_clock_advance_cpu(uint64_t ns); /* virtual clock only */

/* CLOCK_MONOTONIC ms from now, as pthread_cond_timedwait takes it for a
 * condition made with pthread_condattr_setclock(CLOCK_MONOTONIC). A
 * condition wait is real time, so this never reads the virtual clock. */
void kvo_monotonic_deadline(struct timespec *out, uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
