#include "platform/win32.h"
#include "proc_stat.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>

namespace {

/* A scripted source: `count` processes pid 1000+i, parent 1000+i/2. */
struct scripted {
    int count;
    int calls = 0;
};

int scripted_source(kvo_pid_entry *out, int max, void *ctx)
{
    scripted *s = (scripted *)ctx;
    s->calls++;
    for (int i = 0; i < s->count && i < max; i++) {
        memset(&out[i], 0, sizeof out[i]);
        out[i].pid = 1000u + (uint32_t)i;
        out[i].ppid = 1000u + (uint32_t)i / 2;
        out[i].threads = (uint32_t)i % 7 + 1;
        snprintf(out[i].name, sizeof out[i].name, "proc_%d.exe", i);
    }
    return s->count;
}

std::string narrow(const WCHAR *w)
{
    std::string r;
    for (; *w; w++)
        r += *w < 0x80 ? (char)*w : '#';
    return r;
}

struct Snapshot : ::testing::Test {
    void TearDown() override { kvo_pid_source_set(nullptr, nullptr); }
};

TEST_F(Snapshot, WalksEveryScriptedProcessInOrder)
{
    scripted s{200};
    kvo_pid_source_set(scripted_source, &s);
    HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e;
    e.dwSize = sizeof e;
    int n = 0;
    for (BOOL ok = Process32FirstW(h, &e); ok; ok = Process32NextW(h, &e), n++) {
        ASSERT_EQ(e.th32ProcessID, 1000u + (uint32_t)n);
        ASSERT_EQ(e.th32ParentProcessID, 1000u + (uint32_t)n / 2);
        ASSERT_EQ(e.cntThreads, (uint32_t)n % 7 + 1);
        ASSERT_EQ(narrow(e.szExeFile), "proc_" + std::to_string(n) + ".exe");
        ASSERT_EQ(e.dwSize, 568u);
    }
    EXPECT_EQ(n, 200);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    /* First starts the walk again */
    ASSERT_TRUE(Process32FirstW(h, &e));
    EXPECT_EQ(e.th32ProcessID, 1000u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Snapshot, SourceLargerThanFirstBufferIsTakenWhole)
{
    scripted s{5000};
    kvo_pid_source_set(scripted_source, &s);
    HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e;
    e.dwSize = sizeof e;
    int n = 0;
    for (BOOL ok = Process32FirstW(h, &e); ok; ok = Process32NextW(h, &e))
        n++;
    EXPECT_EQ(n, 5000);
    EXPECT_GE(s.calls, 2);
    CloseHandle(h);
}

TEST_F(Snapshot, WrongEntrySizeIsRefused)
{
    scripted s{3};
    kvo_pid_source_set(scripted_source, &s);
    HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (DWORD size : {0u, 296u, 556u, 564u, 569u, 1136u}) {
        PROCESSENTRY32W e;
        memset(&e, 0, sizeof e);
        e.dwSize = size;
        SetLastError(0);
        EXPECT_FALSE(Process32FirstW(h, &e)) << size;
        EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH) << size;
        EXPECT_FALSE(Process32NextW(h, &e)) << size;
        EXPECT_EQ(e.th32ProcessID, 0u) << size;
    }
    CloseHandle(h);
}

TEST_F(Snapshot, NamesBecomeUtf16WithReplacement)
{
    static const char *names[] = {"caf\xC3\xA9", "bad\xFFname", "\xF0\x9F\x98\x80"};
    kvo_pid_source_set(
        [](kvo_pid_entry *out, int max, void *) {
            for (int i = 0; i < 3 && i < max; i++) {
                memset(&out[i], 0, sizeof out[i]);
                out[i].pid = (uint32_t)i + 1;
                snprintf(out[i].name, sizeof out[i].name, "%s", names[i]);
            }
            return 3;
        },
        nullptr);
    HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e;
    e.dwSize = sizeof e;
    ASSERT_TRUE(Process32FirstW(h, &e));
    EXPECT_EQ(e.szExeFile[3], (WCHAR)0xE9);
    EXPECT_EQ(e.szExeFile[4], 0);
    ASSERT_TRUE(Process32NextW(h, &e));
    EXPECT_EQ(e.szExeFile[3], (WCHAR)0xFFFD);
    EXPECT_EQ(e.szExeFile[4], (WCHAR)'n');
    ASSERT_TRUE(Process32NextW(h, &e));
    EXPECT_EQ(e.szExeFile[0], (WCHAR)0xD83D);
    EXPECT_EQ(e.szExeFile[1], (WCHAR)0xDE00);
    CloseHandle(h);
}

TEST_F(Snapshot, ProcHoldsThisProcessWithItsParent)
{
    HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e;
    e.dwSize = sizeof e;
    bool found = false;
    for (BOOL ok = Process32FirstW(h, &e); ok; ok = Process32NextW(h, &e)) {
        if (e.th32ProcessID == (DWORD)getpid()) {
            found = true;
            EXPECT_EQ(e.th32ParentProcessID, (DWORD)getppid());
            EXPECT_GE(e.cntThreads, 1u);
            EXPECT_EQ(narrow(e.szExeFile), "platform_test");
        }
    }
    EXPECT_TRUE(found);
    CloseHandle(h);
}

TEST(Handles, InvalidHandlesAreRefused)
{
    int not_a_handle = 0;
    for (HANDLE h : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, (HANDLE)&not_a_handle}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_TRUE(CloseHandle(snap));
    EXPECT_FALSE(CloseHandle(snap)); /* closed twice */
    PROCESSENTRY32W e;
    e.dwSize = sizeof e;
    EXPECT_FALSE(Process32FirstW(snap, &e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ProcStat, NameWithSpacesAndParentheses)
{
    struct row {
        const char *text;
        const char *comm;
        uint32_t ppid;
        uint64_t start;
    } rows[] = {
        {"42 (bash) S 1 42 42 0 -1 4194560 100 0 0 0 3 4 0 0 20 0 1 0 12345 100 10", "bash", 1, 12345},
        {"7 (a b) c) (d) R 99 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 5 0 777 0 0", "a b) c) (d", 99, 777},
        {"8 () S 2 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1", "", 2, 1},
    };
    for (const row &r : rows) {
        kvo_proc_stat st;
        ASSERT_EQ(kvo_parse_proc_stat(r.text, &st), 0) << r.text;
        EXPECT_STREQ(st.comm, r.comm);
        EXPECT_EQ(st.ppid, r.ppid);
        EXPECT_EQ(st.starttime, r.start);
    }
    kvo_proc_stat st;
    EXPECT_EQ(kvo_parse_proc_stat("1 (x) S 1 2 3", &st), -1); /* too short */
    EXPECT_EQ(kvo_parse_proc_stat("no name here", &st), -1);
}

} // namespace
