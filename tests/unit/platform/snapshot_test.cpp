/*
 * Checks the Toolhelp-style process snapshot: how it is filled, walked and filtered, and how bad
 * handles and sizes are refused. Most tests install a scripted source with kvo_pid_source_set,
 * take a snapshot from it and walk that with Process32FirstW and Process32NextW; with no source
 * set, the snapshot comes from the real /proc. The source is shared by the whole program, so the
 * fixture resets it after each test. A caller must set dwSize before the first step of a walk.
 */
#include "platform/win32.h"
#include "platform/proc_read.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

/* A scripted source: `count` processes pid 1000+i, parent 1000+i/2. */
struct scripted {
    int count;
    // Counts how often the source was asked, which shows whether the snapshot came back with a
    // larger buffer.
    int calls = 0;
};

// A source fills at most max entries but returns the full number it has. That is how the caller
// learns its buffer was too small: with 5000 processes and room for fewer, the result is still
// 5000 and the caller has to ask again.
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
    // Units outside ASCII become '#', so an unexpected character shows up as a mismatch and is not
    // silently cut down to some other letter.
    for (; *w; w++)
        r += *w < 0x80 ? (char)*w : '#';
    return r;
}

struct Snapshot : ::testing::Test {
    // The context pointer refers to a local of the test body, so it must not stay installed for a
    // later snapshot.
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
        // The size stays at 568 through the walk, so the caller need not set it again between
        // steps.
        ASSERT_EQ(e.dwSize, 568u);
    }
    EXPECT_EQ(n, 200);
    // The end of the list is reported as a failure with this code, which tells it apart from a
    // real error.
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
    // The first call reports more entries than fit, so at least one more call is needed to take
    // them all.
    EXPECT_GE(s.calls, 2);
    CloseHandle(h);
}

TEST_F(Snapshot, WrongEntrySizeIsRefused)
{
    scripted s{3};
    kvo_pid_source_set(scripted_source, &s);
    HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Only the exact size is accepted. 564 and 569 lie close on either side of 568, and 1136 is
    // twice it, so neither a minimum nor a multiple will do.
    for (DWORD size : {0u, 296u, 556u, 564u, 569u, 1136u}) {
        PROCESSENTRY32W e;
        memset(&e, 0, sizeof e);
        e.dwSize = size;
        SetLastError(0);
        EXPECT_FALSE(Process32FirstW(h, &e)) << size;
        EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH) << size;
        EXPECT_FALSE(Process32NextW(h, &e)) << size;
        // A refused call leaves the entry as it was.
        EXPECT_EQ(e.th32ProcessID, 0u) << size;
    }
    CloseHandle(h);
}

TEST_F(Snapshot, NamesBecomeUtf16WithReplacement)
{
    // The names are static because the source below must be a lambda without captures to convert
    // to a plain function pointer.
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
    // The bytes C3 A9 become the single unit 00E9, so the terminator is at index 4 although the
    // name has five bytes.
    EXPECT_EQ(e.szExeFile[3], (WCHAR)0xE9);
    EXPECT_EQ(e.szExeFile[4], 0);
    ASSERT_TRUE(Process32NextW(h, &e));
    // FF cannot occur in UTF-8. It becomes one replacement character, and the letter after it is
    // kept.
    EXPECT_EQ(e.szExeFile[3], (WCHAR)0xFFFD);
    EXPECT_EQ(e.szExeFile[4], (WCHAR)'n');
    ASSERT_TRUE(Process32NextW(h, &e));
    // F0 9F 98 80 is U+1F600, which is beyond 16 bits and so takes two units, D83D and DE00.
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
            // This ties the test to the name of its executable: built or run as anything but
            // platform_test, it fails here.
            EXPECT_EQ(narrow(e.szExeFile), "platform_test");
        }
    }
    EXPECT_TRUE(found);
    CloseHandle(h);
}

/* A scripted source of the given entries, in order. */
struct listed {
    std::vector<kvo_pid_entry> entries;
};

// Keeps the same contract as scripted_source: at most max entries are written, and the full number
// is returned.
int listed_source(kvo_pid_entry *out, int max, void *ctx)
{
    listed *l = (listed *)ctx;
    for (size_t i = 0; i < l->entries.size() && (int)i < max; i++)
        out[i] = l->entries[i];
    return (int)l->entries.size();
}

kvo_pid_entry entry(uint32_t pid, uint32_t ppid, uint32_t flags)
{
    kvo_pid_entry e;
    memset(&e, 0, sizeof e);
    e.pid = pid;
    e.ppid = ppid;
    e.threads = 1;
    e.flags = flags;
    snprintf(e.name, sizeof e.name, "p%u", pid);
    return e;
}

std::vector<uint32_t> walk_pids(void)
{
    std::vector<uint32_t> out;
    HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // ASSERT macros work only in functions returning void, so the failure is recorded by EXPECT
    // and the early return is written out.
    if (h == INVALID_HANDLE_VALUE)
        return out;
    PROCESSENTRY32W e;
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(h, &e); ok; ok = Process32NextW(h, &e))
        out.push_back(e.th32ProcessID);
    CloseHandle(h);
    return out;
}

// The PF_KTHREAD bit of the Linux process flags.
const uint32_t k_kthread = 0x00200000u;

// A ppid of 2 counts only if pid 2 is itself a kernel thread. In the host case 57 goes by its
// parent and 90 by its flag. In the container case pid 2 lacks the flag, so 3 and 4 stay, and with
// no pid 2 listed, 3 stays as well. If everything is filtered out, the snapshot still opens and
// the walk is empty.
TEST_F(Snapshot, KernelThreadsAreNotProcesses)
{
    struct kthread_case {
        const char *name;
        std::vector<kvo_pid_entry> entries;
        std::vector<uint32_t> walked;
    } cases[] = {
        /* A host: kthreadd and its children go, whatever their own flags
         * say (a user-mode helper the kernel started has ppid 2 and no
         * PF_KTHREAD); a kernel thread elsewhere goes by its flag. */
        {"host",
         {entry(1, 0, 0x400100), entry(2, 0, k_kthread | 0x40), entry(3, 2, k_kthread),
          entry(57, 2, 0x400100), entry(90, 1, k_kthread), entry(300, 1, 0x400000),
          entry(301, 300, 0)},
         {1, 300, 301}},
        /* A pid namespace (container): pid 2 is an ordinary process, and
         * so are its children. */
        {"container",
         {entry(1, 0, 0x400100), entry(2, 1, 0x400100), entry(3, 2, 0x400000),
          entry(4, 2, 0)},
         {1, 2, 3, 4}},
        /* pid 2 not shown (a restricted /proc): only the flags decide. */
        {"no_pid_2", {entry(1, 0, 0), entry(3, 2, 0), entry(4, 2, k_kthread)}, {1, 3}},
        {"only_kernel_threads", {entry(2, 0, k_kthread), entry(3, 2, k_kthread)}, {}},
    };
    for (const kthread_case &c : cases) {
        listed l{c.entries};
        kvo_pid_source_set(listed_source, &l);
        EXPECT_EQ(walk_pids(), c.walked) << c.name;
    }
}

TEST_F(Snapshot, RealSnapshotHoldsNoKernelThread)
{
    /* This machine's /proc: every entry is read back; none is a kernel
     * thread or a child of kthreadd, and this process is there. */
    kvo_proc_stat two;
    // The child rule is checked only where pid 2 can be read and is a kernel thread, since in a
    // container it may be an ordinary process.
    bool host_kthreadd = kvo_read_proc_stat(2, &two) == 0 && (two.flags & k_kthread) != 0;
    std::vector<uint32_t> walked = walk_pids();
    ASSERT_FALSE(walked.empty());
    bool self = false;
    for (uint32_t pid : walked) {
        // Noted before the stat is read, so a failed read cannot hide that this process was
        // listed.
        self = self || pid == (uint32_t)getpid();
        kvo_proc_stat st;
        if (kvo_read_proc_stat(pid, &st) != 0)
            continue; /* ended since */
        EXPECT_EQ(st.flags & k_kthread, 0u) << "kernel thread " << pid << " (" << st.comm << ")";
        if (host_kthreadd) {
            EXPECT_NE(pid, 2u);
            EXPECT_NE(st.ppid, 2u) << "child of kthreadd " << pid << " (" << st.comm << ")";
        }
    }
    EXPECT_TRUE(self);
    // The skip comes last, so the flag checks above have already run and can still fail the test.
    if (!host_kthreadd)
        GTEST_SKIP() << "no kthreadd in this pid namespace; only the flag rule was seen";
}

TEST(Handles, InvalidHandlesAreRefused)
{
    int not_a_handle = 0;
    // Null, the reserved invalid value and an address that never was a handle must all be refused
    // with the same error.
    for (HANDLE h : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, (HANDLE)&not_a_handle}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_TRUE(CloseHandle(snap));
    // A closed handle has to remain recognisable as closed, both for a second close and for a
    // walk.
    EXPECT_FALSE(CloseHandle(snap)); /* closed twice */
    PROCESSENTRY32W e;
    e.dwSize = sizeof e;
    EXPECT_FALSE(Process32FirstW(snap, &e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
