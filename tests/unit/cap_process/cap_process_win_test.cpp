/* The capture plugin on Windows, against real child processes started
 * from tests/cap_child.exe: the record's fields, the failures, the digest
 * cache, the ancestor chain and the built DLL's exports. */
#include <windows.h>
#include <bcrypt.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cap_process.h"
#include "../common/win_process.h"

namespace {

std::string module_dir()
{
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
    std::string p(buf, n);
    return p.substr(0, p.find_last_of("\\/"));
}

std::string child_program() { return module_dir() + "\\cap_child.exe"; }

/* A private directory under the temporary directory, removed at the end
 * (after the children that run in it). */
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char base[MAX_PATH];
        GetTempPathA(sizeof(base), base);
        for (unsigned i = 0; i < 1000 && path.empty(); ++i) {
            char name[MAX_PATH + 64];
            snprintf(name, sizeof(name), "%skvo-cap-%lu-%llu-%u", base, (unsigned long)GetCurrentProcessId(),
                     (unsigned long long)GetTickCount64(), i);
            if (CreateDirectoryA(name, nullptr))
                path = name;
        }
    }
    ~temp_dir()
    {
        if (!path.empty())
            RemoveDirectoryA(path.c_str());
    }
};

/* A running cap_child.exe; it ends when its stdin is closed. */
struct child {
    PROCESS_INFORMATION pi{};
    HANDLE to_child = nullptr;    /* its stdin */
    HANDLE from_child = nullptr;  /* its stdout */
    std::string cmd_line;

    bool start(const std::string &args, const char *cwd = nullptr)
    {
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE in_r, out_w;
        if (!CreatePipe(&in_r, &to_child, &sa, 0) || !CreatePipe(&from_child, &out_w, &sa, 0))
            return false;
        SetHandleInformation(to_child, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(from_child, HANDLE_FLAG_INHERIT, 0);
        cmd_line = "\"" + child_program() + "\" " + args;
        std::vector<char> cmd(cmd_line.begin(), cmd_line.end());
        cmd.push_back('\0');
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_r;
        si.hStdOutput = out_w;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        BOOL ok = test_create_process(cmd.data(), TRUE, 0, cwd, &si, &pi);
        CloseHandle(in_r);
        CloseHandle(out_w);
        return ok != 0;
    }

    /* The next line the child writes; empty at its end (the read's error
     * in *error, when asked). */
    std::string line(DWORD *error = nullptr)
    {
        std::string s;
        char c;
        DWORD n = 0;
        BOOL ok;
        while ((ok = ReadFile(from_child, &c, 1, &n, nullptr)) && n == 1 && c != '\n') {
            if (c != '\r')
                s += c;
        }
        if (error)
            *error = ok ? 0 : GetLastError();
        return s;
    }

    /* Started and said "ready"; else what went wrong, for the failure. */
    ::testing::AssertionResult start_and_wait_ready(const std::string &args, const char *cwd = nullptr)
    {
        if (!start(args, cwd))
            return ::testing::AssertionFailure() << "CreateProcess: error " << GetLastError();
        DWORD read_error = 0;
        std::string first = line(&read_error);
        if (first == "ready")
            return ::testing::AssertionSuccess();
        DWORD code = 0;
        bool ended = WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
        return ::testing::AssertionFailure() << "first line \"" << first << "\", read error " << read_error
                                             << (ended ? ", exit code " + std::to_string(code) : ", running");
    }

    /* Ends the child and waits for it. */
    void stop()
    {
        if (to_child != nullptr) {
            CloseHandle(to_child);
            to_child = nullptr;
        }
        if (pi.hProcess != nullptr && WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 1);
    }

    ~child()
    {
        stop();
        if (from_child != nullptr)
            CloseHandle(from_child);
        if (pi.hThread != nullptr)
            CloseHandle(pi.hThread);
        if (pi.hProcess != nullptr)
            CloseHandle(pi.hProcess);
    }

    uint32_t pid() const { return pi.dwProcessId; }
};

/* MD5 of a file with BCrypt, as lowercase hex. */
std::string file_md5(const std::string &path)
{
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return "";
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
    unsigned char buf[65536];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof(buf), &n, nullptr) && n > 0)
        BCryptHashData(hash, buf, n, 0);
    CloseHandle(f);
    unsigned char d[16];
    BCryptFinishHash(hash, d, sizeof(d), 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

TEST(GetProcessInfoWin, ChildWithKnownArgumentsAndDirectory)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    child c;
    ASSERT_TRUE(c.start_and_wait_ready("wait alpha \"two words\"", dir.path.c_str()));
    uint64_t before = (uint64_t)time(nullptr);
    process_info info{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info(c.pid(), &info));
    EXPECT_EQ((int32_t)c.pid(), info.pid);
    EXPECT_EQ((int32_t)GetCurrentProcessId(), info.ppid);
    EXPECT_EQ(0, info.ppid_flag);
    EXPECT_EQ(0, _stricmp(child_program().c_str(), info.path)) << info.path;
    EXPECT_EQ(c.cmd_line, info.cmd_line);
    EXPECT_EQ(0, _stricmp(dir.path.c_str(), info.cur_path)) << info.cur_path;
    EXPECT_EQ(file_md5(child_program()), info.md5);
    EXPECT_NE('\0', info.user_name[0]);
    EXPECT_NE(nullptr, strchr(info.papp_type, ':')) << info.papp_type;
    EXPECT_TRUE(info.logon_type == 2 || info.logon_type == 5) << info.logon_type;
    EXPECT_GE(info.update_time, before);
    EXPECT_NE(0u, info.guid);
    EXPECT_EQ(0u, info.guid >> 63);

    /* The same process keeps its guid; this test process has another. */
    process_info again{}, self{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info(c.pid(), &again));
    ASSERT_EQ(CAP_PROC_OK, _get_process_info(GetCurrentProcessId(), &self));
    EXPECT_EQ(info.guid, again.guid);
    EXPECT_NE(info.guid, self.guid);
    EXPECT_STREQ(info.user_name, self.user_name);
}

TEST(GetProcessInfoWin, LongCommandLineIsCutToTheField)
{
    std::string arg(3000, 'x');
    child c;
    ASSERT_TRUE(c.start_and_wait_ready("wait " + arg));
    process_info info{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info(c.pid(), &info));
    EXPECT_EQ((size_t)PROCESS_CMD_LINE_SIZE - 1, strlen(info.cmd_line));
    EXPECT_EQ(0, strncmp(c.cmd_line.c_str(), info.cmd_line, PROCESS_CMD_LINE_SIZE - 1));
}

TEST(GetProcessInfoWin, RefusedArgumentsAndEndedProcesses)
{
    process_info info{};
    EXPECT_EQ(CAP_PROC_E_ARG, _get_process_info(0, &info));
    EXPECT_EQ(CAP_PROC_E_ARG, _get_process_info(0x80000000u, &info));
    EXPECT_EQ(CAP_PROC_E_ARG, _get_process_info(GetCurrentProcessId(), nullptr));

    /* Ended while another handle keeps its process object (its pid is
     * then not reused): no record, and none half filled. */
    child c;
    ASSERT_TRUE(c.start_and_wait_ready("wait"));
    c.stop();
    memset(&info, 'Q', sizeof(info));
    EXPECT_EQ(CAP_PROC_E_EXITED, _get_process_info(c.pid(), &info));
    process_info zero{};
    EXPECT_EQ(0, memcmp(&zero, &info, sizeof(info)));

    /* A thread id is not a process. */
    EXPECT_EQ(CAP_PROC_E_EXITED, _get_process_info(GetCurrentThreadId(), &info));
}

TEST(GetProcessInfoWin, SuccessiveChildrenGetDifferentGuids)
{
    child a, b;
    ASSERT_TRUE(a.start_and_wait_ready("wait"));
    ASSERT_TRUE(b.start_and_wait_ready("wait"));
    process_info ia{}, ib{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info(a.pid(), &ia));
    ASSERT_EQ(CAP_PROC_OK, _get_process_info(b.pid(), &ib));
    EXPECT_NE(ia.guid, ib.guid);
}

TEST(Md5CacheWin, SameImageIsHashedOnceAcrossProcesses)
{
    cap_md5_cache_clear();
    cap_md5_counters c0, c1;
    cap_md5_get_counters(&c0);
    child a, b;
    ASSERT_TRUE(a.start_and_wait_ready("wait"));
    ASSERT_TRUE(b.start_and_wait_ready("wait"));
    process_info ia{}, ib{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info(a.pid(), &ia));
    ASSERT_EQ(CAP_PROC_OK, _get_process_info(b.pid(), &ib));
    cap_md5_get_counters(&c1);
    EXPECT_STREQ(ia.md5, ib.md5);
    EXPECT_EQ(32u, strlen(ia.md5));
    EXPECT_EQ(c0.computed + 1, c1.computed);
    EXPECT_EQ(c0.hits + 1, c1.hits);
}

struct ProcessTreeWin : ::testing::Test {
    void SetUp() override { ASSERT_EQ(0, _init_process_info(16)); }
    void TearDown() override { _free_process_info(); }
    static std::vector<process_info> pop_all()
    {
        std::vector<process_info> out;
        while (process_info *p = _pop_process_info())
            out.push_back(*p);
        return out;
    }
};

TEST_F(ProcessTreeWin, ChainOfAChildIsChildThenThisProcessThenAncestors)
{
    child c;
    ASSERT_TRUE(c.start_and_wait_ready("wait"));
    int n = _query_process_info(c.pid(), 0);
    ASSERT_GE(n, 2);
    std::vector<process_info> chain = pop_all();
    ASSERT_EQ((size_t)n, chain.size());
    EXPECT_EQ((int32_t)c.pid(), chain[0].pid);
    EXPECT_EQ((int32_t)GetCurrentProcessId(), chain[1].pid);
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        EXPECT_EQ(chain[i].ppid, chain[i + 1].pid) << i;
    EXPECT_EQ(nullptr, _pop_process_info());
}

TEST_F(ProcessTreeWin, ChainEndsAtAParentThatExited)
{
    /* The middle process starts the grandchild and leaves: the grandchild's
     * record still names its pid, the chain holds the grandchild alone. */
    child middle;
    ASSERT_TRUE(middle.start("spawn"));
    uint32_t grandchild = 0;
    bool ready = false;
    for (int i = 0; i < 2; ++i) {
        std::string l = middle.line();
        if (l == "ready")
            ready = true;
        else
            grandchild = (uint32_t)strtoul(l.c_str(), nullptr, 10);
    }
    ASSERT_TRUE(ready);
    ASSERT_NE(0u, grandchild);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(middle.pi.hProcess, 60000));
    HANDLE g = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild);
    ASSERT_NE(nullptr, g);

    ASSERT_EQ(1, _query_process_info(grandchild, 0));
    process_info *p = _pop_process_info();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((int32_t)grandchild, p->pid);
    EXPECT_EQ((int32_t)middle.pid(), p->ppid);
    EXPECT_EQ(nullptr, _pop_process_info());

    middle.stop(); /* closes the grandchild's stdin too */
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g, 60000));
    CloseHandle(g);
}

TEST(CapProcessModuleWin, ExportsTheFiveEntryPointsOnly)
{
    std::string dll = std::string(KVO_BINARY_DIR) + "/bin/kvo_cap_process.4.dll";
    HMODULE h = LoadLibraryA(dll.c_str());
    ASSERT_NE(nullptr, h) << GetLastError();
    auto get = (cap_get_process_info_fn)(void *)GetProcAddress(h, "_get_process_info");
    auto init = (cap_init_process_info_fn)(void *)GetProcAddress(h, "_init_process_info");
    auto query = (cap_query_process_info_fn)(void *)GetProcAddress(h, "_query_process_info");
    auto pop = (cap_pop_process_info_fn)(void *)GetProcAddress(h, "_pop_process_info");
    auto release = (cap_free_process_info_fn)(void *)GetProcAddress(h, "_free_process_info");
    ASSERT_NE(nullptr, get);
    ASSERT_NE(nullptr, init);
    ASSERT_NE(nullptr, query);
    ASSERT_NE(nullptr, pop);
    ASSERT_NE(nullptr, release);
    EXPECT_EQ(nullptr, (void *)GetProcAddress(h, "cap_make_guid"));
    EXPECT_EQ(nullptr, (void *)GetProcAddress(h, "_Z13cap_make_guidPKcjy"));

    process_info info{};
    ASSERT_EQ(0, get(GetCurrentProcessId(), &info));
    EXPECT_EQ((int32_t)GetCurrentProcessId(), info.pid);
    ASSERT_EQ(0, init(16));
    ASSERT_GE(query(GetCurrentProcessId(), 0), 1);
    process_info *first = pop();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ((int32_t)GetCurrentProcessId(), first->pid);
    release();
    FreeLibrary(h);
}

} // namespace
