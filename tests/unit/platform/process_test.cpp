/*
 * Checks process times, executable images, local file times and thread termination against real
 * processes and threads, through both the Win32-style calls and the kvo_ helpers. The tests fork
 * short-lived children to cover the states a pid goes through: running, zombie, and reaped.
 * FILETIME values are turned into 64-bit counts and back by two small helpers so that they can be
 * compared by arithmetic. The clock is shared by the whole program, so tests that depend on real
 * time select it first, and the one that sets virtual offsets switches back afterwards.
 */
#include "platform/proc_facts.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// The number of 100 ns units between the FILETIME epoch in 1601 and the Unix epoch in 1970.
// Subtracting it and then dividing by 10000000 gives Unix seconds.
const uint64_t k_epoch_diff = 116444736000000000ull;

uint64_t ft_value(const FILETIME &f) { return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime; }

// The inverse of ft_value: the cast keeps the low 32 bits and the shift supplies the high ones.
FILETIME ft_of(uint64_t v) { return FILETIME{(DWORD)v, (DWORD)(v >> 32)}; }

TEST(ProcessTimes, OwnCreationTimeIsRecent)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (DWORD)getpid());
    ASSERT_NE(h, nullptr);
    FILETIME c, e, k, u;
    ASSERT_TRUE(GetProcessTimes(h, &c, &e, &k, &u));
    /* taken as data: both readings come from the system's real clock */
    int64_t created_s = (int64_t)((ft_value(c) - k_epoch_diff) / 10000000ull);
    // Two seconds of slack cover rounding between the two clocks; the lower bound expects this
    // program to have started within the last two minutes.
    int64_t now_s = (int64_t)time(nullptr);
    EXPECT_LE(created_s, now_s + 2);
    EXPECT_GE(created_s, now_s - 120);
    // A process that is still running has an exit time of zero.
    EXPECT_EQ(ft_value(e), 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(ProcessTimes, GoneProcessCannotBeOpened)
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    // Reaping is what makes the pid go away. Without it the child would stay behind as a zombie.
    waitpid(child, nullptr, 0);
    SetLastError(0);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (DWORD)child), nullptr);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProcessTimes, WrongHandleKindIsRefused)
{
    // A live handle, but of another kind, so the call has to check what the handle refers to and
    // not just that it is valid.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    FILETIME c, e, k, u;
    EXPECT_FALSE(GetProcessTimes(snap, &c, &e, &k, &u));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(snap);
}

/* A child that has exited and is not reaped: a zombie, with a stat file
 * and no executable any more. */
pid_t zombie(void)
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    siginfo_t si;
    // WNOWAIT waits for the exit but leaves the child unreaped, so the state is settled on return.
    // The caller must call waitpid on the pid later.
    waitid(P_PID, (id_t)child, &si, WEXITED | WNOWAIT);
    return child;
}

TEST(ProcessExe, OpensTheImageThisProcessRuns)
{
    struct stat st, want;
    int fd = kvo_process_exe_open((uint32_t)getpid(), &st);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(stat("/proc/self/exe", &want), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Inode and device together identify a file, so this shows it is the same image and not merely
    // one with the same path.
    EXPECT_EQ(st.st_ino, want.st_ino);
    EXPECT_EQ(st.st_dev, want.st_dev);
    /* Read-only, non-blocking, closed on exec. */
    int fl = fcntl(fd, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
    EXPECT_NE(fl & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    char head[4];
    EXPECT_EQ(pread(fd, head, 4, 0), 4);
    EXPECT_EQ(memcmp(head, "\x7f" "ELF", 4), 0);
    close(fd);
    fd = kvo_process_exe_open((uint32_t)getpid(), nullptr);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST(ProcessExe, EndedProcessesHaveNoImage)
{
    pid_t z = zombie();
    EXPECT_EQ(kvo_process_exe_open((uint32_t)z, nullptr), -ENOENT) << "zombie";
    // The two calls differ on a zombie: its image is gone but its start time can still be read.
    // After the waitpid below both fail.
    uint64_t start = 0;
    EXPECT_EQ(kvo_process_start_ms((uint32_t)z, &start), 0) << "a zombie still has its start";
    waitpid(z, nullptr, 0);
    int rc = kvo_process_exe_open((uint32_t)z, nullptr);
    EXPECT_TRUE(rc == -ENOENT || rc == -ESRCH) << rc;
    EXPECT_LT(kvo_process_start_ms((uint32_t)z, &start), 0);
    EXPECT_LT(kvo_process_exe_open(0, nullptr), 0);
    EXPECT_LT(kvo_process_start_ms(0, &start), 0);
}

TEST(ProcessStart, OnTheBootClock)
{
    /* Taken as data from the real clocks: this test program started within
     * the last minutes on CLOCK_BOOTTIME, whatever the wall clock says. */
    kvo_clock_use_real();
    uint64_t start = 0;
    ASSERT_EQ(kvo_process_start_ms((uint32_t)getpid(), &start), 0);
    uint64_t now = kvo_uptime_ms();
    EXPECT_LE(start, now);
    // 600000 ms allows the program ten minutes since its start.
    EXPECT_GE(start + 600000u, now);
    /* A child started later starts later. */
    pid_t z = zombie();
    uint64_t child_start = 0;
    EXPECT_EQ(kvo_process_start_ms((uint32_t)z, &child_start), 0);
    EXPECT_GE(child_start, start);
    EXPECT_LE(child_start, kvo_uptime_ms());
    waitpid(z, nullptr, 0);
}

TEST(LocalFileTime, AddsTheVirtualOffset)
{
    struct row {
        int32_t tz;
        int64_t delta_s;
    } rows[] = {{0, 0}, {3600, 3600}, {-18000, -18000}, {19800, 19800}};
    // The extra 1234567 units are a fraction of a second, so a conversion that rounded to whole
    // seconds would miss the exact difference checked below.
    const uint64_t utc = k_epoch_diff + 1700000000ull * 10000000ull + 1234567u;
    for (const row &r : rows) {
        kvo_clock_use_virtual(0, 0, r.tz);
        FILETIME in = ft_of(utc), out{};
        ASSERT_TRUE(FileTimeToLocalFileTime(&in, &out));
        // The unsigned difference wraps for zones behind UTC, and the cast makes it negative
        // again: -18000 s gives -180000000000 units.
        EXPECT_EQ((int64_t)(ft_value(out) - utc), r.delta_s * 10000000) << r.tz;
    }
    // The virtual clock would otherwise stay in force for the tests that run after this one.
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
                      // The loop has no exit of its own, so the join below returns only if the
                      // cancellation took effect. Sleep is the point where it is acted on.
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
    // The joined result is the pthread cancellation mark and not the exit code 1 given to
    // TerminateThread.
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(TerminateThread(h, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
