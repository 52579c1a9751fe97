/* The process facts on Windows: the image a process runs, opened for
 * reading, and its start on the uptime clock, for this process, a child
 * and processes that are gone or never were. */
#include "platform/proc_facts.h"
#include "platform/posix_win.h"
#include "platform/win32.h"
#include "../common/win_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <errno.h>
#include <io.h>

namespace {

/* A child held suspended until the test ends it. */
struct child {
    PROCESS_INFORMATION pi = {};
    bool start()
    {
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        char cmd[] = "cmd.exe /c exit 0";
        return test_create_process(cmd, FALSE, CREATE_SUSPENDED, nullptr, &si, &pi) != 0;
    }
    void end()
    {
        TerminateProcess(pi.hProcess, 0);
        WaitForSingleObject(pi.hProcess, 60000);
    }
    ~child()
    {
        if (pi.hProcess != nullptr) {
            end();
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    }
};

TEST(ProcessExe, OpensTheImageThisProcessRuns)
{
    struct stat st;
    int fd = kvo_process_exe_open(GetCurrentProcessId(), &st);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GT(st.st_size, 1024);
    char head[2];
    EXPECT_EQ(_read(fd, head, 2), 2);
    EXPECT_EQ(memcmp(head, "MZ", 2), 0);
    _close(fd);
    fd = kvo_process_exe_open(GetCurrentProcessId(), nullptr);
    EXPECT_GE(fd, 0);
    _close(fd);
}

TEST(ProcessExe, EndedAndMissingProcessesHaveNoImage)
{
    child c;
    ASSERT_TRUE(c.start());
    int fd = kvo_process_exe_open(c.pi.dwProcessId, nullptr);
    EXPECT_GE(fd, 0) << "a running child";
    if (fd >= 0)
        _close(fd);
    uint64_t start = 0;
    c.end();
    /* Ended but held open (the handle here): no image, still a start. */
    EXPECT_EQ(kvo_process_exe_open(c.pi.dwProcessId, nullptr), -ENOENT);
    EXPECT_EQ(kvo_process_start_ms(c.pi.dwProcessId, &start), 0);
    EXPECT_EQ(kvo_process_exe_open(0, nullptr), -ESRCH);
    EXPECT_LT(kvo_process_start_ms(0, &start), 0);
    /* Ids are multiples of 4: an odd one is never a process. */
    EXPECT_LT(kvo_process_exe_open(0xfffffff1u, nullptr), 0);
    EXPECT_LT(kvo_process_start_ms(0xfffffff1u, &start), 0);
}

TEST(ProcessStart, OnTheUptimeClock)
{
    kvo_clock_use_real();
    uint64_t start = 0;
    ASSERT_EQ(kvo_process_start_ms(GetCurrentProcessId(), &start), 0);
    uint64_t now = kvo_uptime_ms();
    EXPECT_LE(start, now);
    EXPECT_GE(start + 600000u, now); /* this program started within the last minutes */
    child c;
    ASSERT_TRUE(c.start());
    uint64_t child_start = 0;
    ASSERT_EQ(kvo_process_start_ms(c.pi.dwProcessId, &child_start), 0);
    /* Both ages come from the wall clock at a 1 ms grain: the child, made
     * later, starts no earlier than this program by more than that. */
    EXPECT_GE(child_start + 1, start);
    EXPECT_LE(child_start, kvo_uptime_ms());
}

} // namespace
