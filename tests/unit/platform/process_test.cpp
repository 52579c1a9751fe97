#include "platform/win32.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const uint64_t k_epoch_diff = 116444736000000000ull;

uint64_t ft_value(const FILETIME &f) { return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime; }

FILETIME ft_of(uint64_t v) { return FILETIME{(DWORD)v, (DWORD)(v >> 32)}; }

TEST(ProcessTimes, OwnCreationTimeIsRecent)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (DWORD)getpid());
    ASSERT_NE(h, nullptr);
    FILETIME c, e, k, u;
    ASSERT_TRUE(GetProcessTimes(h, &c, &e, &k, &u));
    /* taken as data: both readings come from the system's real clock */
    int64_t created_s = (int64_t)((ft_value(c) - k_epoch_diff) / 10000000ull);
    int64_t now_s = (int64_t)time(nullptr);
    EXPECT_LE(created_s, now_s + 2);
    EXPECT_GE(created_s, now_s - 120);
    EXPECT_EQ(ft_value(e), 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(ProcessTimes, GoneProcessCannotBeOpened)
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    SetLastError(0);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (DWORD)child), nullptr);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProcessTimes, WrongHandleKindIsRefused)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    FILETIME c, e, k, u;
    EXPECT_FALSE(GetProcessTimes(snap, &c, &e, &k, &u));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(snap);
}

TEST(LocalFileTime, AddsTheVirtualOffset)
{
    struct row {
        int32_t tz;
        int64_t delta_s;
    } rows[] = {{0, 0}, {3600, 3600}, {-18000, -18000}, {19800, 19800}};
    const uint64_t utc = k_epoch_diff + 1700000000ull * 10000000ull + 1234567u;
    for (const row &r : rows) {
        kvo_clock_use_virtual(0, 0, r.tz);
        FILETIME in = ft_of(utc), out{};
        ASSERT_TRUE(FileTimeToLocalFileTime(&in, &out));
        EXPECT_EQ((int64_t)(ft_value(out) - utc), r.delta_s * 10000000) << r.tz;
    }
    kvo_clock_use_real();
    FILETIME in = ft_of(utc);
    EXPECT_FALSE(FileTimeToLocalFileTime(&in, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Threads, TerminateThreadCancelsAtASleep)
{
#if defined(__SANITIZE_ADDRESS__)
    /* AddressSanitizer (GCC 12) reports its own stack clean-up after a
     * cancelled thread as an underflow; the call is tested in normal builds. */
    GTEST_SKIP() << "thread cancellation under AddressSanitizer";
#endif
    kvo_clock_use_real();
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *) -> void * {
                      for (;;)
                          Sleep(10);
                      return nullptr;
                  },
                  nullptr),
              0);
    HANDLE h = kvo_thread_handle_new((uint64_t)t);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(TerminateThread(h, 1));
    void *result = nullptr;
    pthread_join(t, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(TerminateThread(h, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
