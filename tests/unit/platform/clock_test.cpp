#include "platform/win32.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

/* A pause through the clock table: Sleep itself on Linux, where this layer
 * provides it; on Windows Sleep is kernel32's and the table's pause is
 * reached through kvo_sleep_ns. */
void seam_sleep(uint32_t ms)
{
#ifdef _WIN32
    kvo_sleep_ns((uint64_t)ms * 1000000u);
#else
    Sleep(ms);
#endif
}

struct VirtualClock : ::testing::Test {
    void SetUp() override { kvo_clock_use_virtual(5000, 1700000000, 7200); }
    void TearDown() override { kvo_clock_use_real(); }
};

TEST_F(VirtualClock, SleepMovesUptimeAndWallTogether)
{
    seam_sleep(1500);
    EXPECT_EQ(kvo_uptime_ms(), 6500u);
    EXPECT_EQ(kvo_wall_time_ms(), 1700000001500);
    EXPECT_EQ(kvo_wall_time(), 1700000001);
    kvo_clock_advance(500);
    EXPECT_EQ(kvo_uptime_ms(), 7000u);
    EXPECT_EQ(kvo_wall_time(), 1700000002);
    EXPECT_EQ(kvo_tz_offset(0), 7200);
}

TEST_F(VirtualClock, SleepsOnManyThreadsAllCount)
{
    std::thread a([] { for (int i = 0; i < 1000; i++) seam_sleep(1); });
    std::thread b([] { for (int i = 0; i < 1000; i++) seam_sleep(2); });
    a.join();
    b.join();
    EXPECT_EQ(kvo_uptime_ms(), 5000u + 3000u);
}

TEST(RealClock, RestoredAfterVirtual)
{
    kvo_clock_use_virtual(1, 2, 0);
    kvo_clock_set(nullptr);
    /* the real wall clock is far past the virtual one */
    EXPECT_GT(kvo_wall_time(), 1600000000);
    EXPECT_GT(kvo_wall_time_ms() / 1000, 1600000000);
    /* advancing does nothing to the real clock */
    uint64_t before = kvo_uptime_ms();
    kvo_clock_advance(1000000);
    EXPECT_LT(kvo_uptime_ms() - before, 1000000u);
}

TEST(ClockSeam, TableWithoutWallMsFallsBackToSeconds)
{
    static const kvo_clock_ops ops = {
        [] { return (uint64_t)42; }, [] { return (int64_t)100; }, [](uint32_t) {},
        [](int64_t) { return (int32_t)-3600; }, nullptr};
    kvo_clock_set(&ops);
    EXPECT_EQ(kvo_uptime_ms(), 42u);
    EXPECT_EQ(kvo_wall_time_ms(), 100000);
    EXPECT_EQ(kvo_tz_offset(5), -3600);
    kvo_clock_set(nullptr);
}

#ifndef _WIN32
/* This layer's own last error; on Windows it is kernel32's. */
TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 1234;
    std::thread t([&] { other = GetLastError(); SetLastError(ERROR_BAD_LENGTH); });
    t.join();
    EXPECT_EQ(other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}
#endif

/* A real pause of a minute is ended by a wake from another thread; a pause
 * whose epoch was read before a wake does not start at all. A broken wake
 * shows as a test that takes a minute and fails, not as a slow pass. */
TEST(WakeablePause, WakeEndsARealPause)
{
    std::atomic<int> woken{-1};
    uint32_t epoch = kvo_wake_epoch();
    std::thread sleeper([&] { woken = kvo_sleep_wakeable(60000, epoch); });
    while (woken.load() == -1) {
        kvo_wake_sleepers();
        std::this_thread::yield();
        if (woken.load() != -1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sleeper.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(WakeablePause, WakeBeforeThePauseIsNotMissed)
{
    uint32_t epoch = kvo_wake_epoch();
    kvo_wake_sleepers();
    EXPECT_EQ(kvo_sleep_wakeable(60000, epoch), 1);
    EXPECT_EQ(kvo_sleep_wakeable(1, kvo_wake_epoch()), 0);
}

TEST_F(VirtualClock, WakeablePauseAdvancesTimeUnlessAlreadyWoken)
{
    EXPECT_EQ(kvo_sleep_wakeable(100, kvo_wake_epoch()), 0);
    EXPECT_EQ(kvo_uptime_ms(), 5100u);
    uint32_t epoch = kvo_wake_epoch();
    kvo_wake_sleepers();
    EXPECT_EQ(kvo_sleep_wakeable(100, epoch), 1);
    EXPECT_EQ(kvo_uptime_ms(), 5100u);
}

} // namespace
