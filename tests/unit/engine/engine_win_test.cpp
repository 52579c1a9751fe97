/* The engine on Windows, through mdengine.dll's exported calls as a program
 * that loads it binds them: another process (md_victim_win) is scanned by
 * pid for a marker it holds in memory, the marker is reported once in the
 * right block at the right offset, memory the process cannot read is not
 * read, and targets that are no process to scan are refused. */
#include "engine/md_calls.h"
#include "md_victim_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

/* A marker built here from two pieces at run time, so that this program's
 * image holds no copy of it for a scan of the victim to confuse. */
std::string marker(const char *tag)
{
    static std::mt19937_64 rng(std::random_device{}());
    char buf[64];
    snprintf(buf, sizeof buf, "-%s-%016llx", tag, (unsigned long long)rng());
    return std::string("KVOW") + buf;
}

struct seen {
    std::string rule;
    uint64_t address, size;
    std::string data;
};

int32_t record(void *context, int32_t event, void *data, void *target)
{
    if (event == MD_EVENT_BLOCK_MATCHED) {
        const md_block_event *ev = (const md_block_event *)data;
        ((std::vector<seen> *)context)
            ->push_back({ev->record->rule_id, ev->block->address, ev->block->size,
                         std::string((const char *)ev->block->data, ev->block->size)});
    }
    return 0;
}

void quiet(int32_t, const char *, int32_t, const char *) {}

class EngineWin : public ::testing::Test {
protected:
    static HMODULE lib;
    static md_engine_calls e;
    static std::string dir;

    static void SetUpTestSuite()
    {
        lib = LoadLibraryA((bin_dir() + "/mdengine.dll").c_str());
        ASSERT_NE(lib, nullptr) << GetLastError();
        ASSERT_EQ(md_engine_bind(lib, &e), nullptr);
        e.set_logger(MD_LOG_ERROR, quiet);
        ASSERT_EQ(e.initialize(), MD_OK);
        char tmp[MAX_PATH], name[MAX_PATH];
        GetTempPathA(sizeof tmp, tmp);
        ASSERT_NE(GetTempFileNameA(tmp, "mdw", 0, name), 0u); /* unique: made by the system */
        DeleteFileA(name);
        ASSERT_TRUE(CreateDirectoryA(name, nullptr));
        dir = name;
    }
    static void TearDownTestSuite()
    {
        e.finalize();
        for (const char *f : {"\\strategy.ini", "\\rules.yar", "\\storage.ini"})
            DeleteFileA((dir + f).c_str());
        RemoveDirectoryA(dir.c_str());
    }
    static std::string write(const char *name, const std::string &text)
    {
        std::string path = dir + "\\" + name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
    void SetUp() override
    {
        ASSERT_TRUE(v.start());
        ASSERT_EQ(e.scanner_create(MD_SCANNER_OPERATOR, &scanner), MD_OK);
        ASSERT_EQ(e.load_strategy(scanner, write("strategy.ini", "[scan]\nwindow_kib = 64\noverlap_kib = 4\n"
                                                               "threads = 2\n[regions]\nread_swapped = 0\n").c_str()),
                  MD_OK);
        ASSERT_EQ(e.set_callback(scanner, record, &blocks), MD_OK);
    }
    void TearDown() override
    {
        e.scanner_destroy(scanner);
        v.stop();
    }
    void load_rule(const std::string &m)
    {
        std::string rule = "rule KVO_WIN_MARKER {\n  meta:\n    id = \"KVO-WIN-0001\"\n  strings:\n    $m = \"" + m +
                           "\"\n  condition:\n    $m\n}\n";
        ASSERT_EQ(e.load_rules(scanner, write("rules.yar", rule).c_str(), write("storage.ini", "[storage]\n").c_str()),
                  MD_OK);
    }
    /* One scan of pid; -1000 when the engine gives no target for it. */
    int32_t scan(uint32_t pid)
    {
        md_scan_target t = {};
        t.pid = pid;
        t.path = "";
        t.cmd_line = "";
        t.target = e.get_target_process(scanner, &t);
        if (t.target == nullptr)
            return -1000;
        return e.scan_process(scanner, &t);
    }
    int hits()
    {
        md_detection_info info = {};
        EXPECT_EQ(e.get_detection_info(scanner, &info), MD_OK);
        int n = 0;
        for (int32_t i = 0; i < info.count; i++)
            n += info.hits[i];
        return n;
    }

    victim v;
    md_scanner_t scanner = nullptr;
    std::vector<seen> blocks;
};

HMODULE EngineWin::lib;
md_engine_calls EngineWin::e;
std::string EngineWin::dir;

/* Where in its region the marker lies: at the start, inside a window, and
 * across the edge of two windows (the overlap holds it). */
TEST_F(EngineWin, FindsTheMarkerOfAnotherProcessInTheRightBlock)
{
    struct {
        const char *name;
        uint64_t offset;
    } cases[] = {{"region start", 0}, {"inside a window", 5000}, {"across a window edge", 65536 - 10}};
    std::string m = marker("scan");
    load_rule(m);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t base = v.region(64);
        ASSERT_NE(base, 0u);
        v.plant(base + c.offset, m);
        blocks.clear();
        ASSERT_EQ(scan(v.pid()), MD_OK);
        ASSERT_EQ(blocks.size(), 1u);
        const seen &b = blocks[0];
        EXPECT_EQ(b.rule, "KVO-WIN-0001");
        uint64_t at = base + c.offset;
        ASSERT_LE(b.address, at);
        ASSERT_LE(at + m.size(), b.address + b.size);
        EXPECT_EQ(b.data.substr(at - b.address, m.size()), m);
        EXPECT_EQ(hits(), 1);
        /* Cleared for the next case: the marker is planted in a new region. */
        v.plant(at, std::string(m.size(), '\x5a'));
    }
}

/* The shipped rule set as the install tree holds it (config/mmdt.db, the
 * sources joined) compiles in this build's libyara, and its test rule finds
 * the documented test string in another process, ASCII and UTF-16. */
TEST_F(EngineWin, ShippedRulesFindTheTestStringInAnotherProcess)
{
    std::string config = windows_path(KVO_BINARY_DIR) + "/config/";
    ASSERT_EQ(e.load_rules(scanner, (config + "mmdt.db").c_str(), (config + "md_storage.ini").c_str()), MD_OK);
    std::string head = "KVO-MEMSCAN-TEST-", tail = "SIGNATURE-7f3a9c";
    std::string wide;
    for (char c : head + tail)
        wide += std::string(1, c) + '\0';
    struct {
        const char *name;
        std::string text;
    } cases[] = {{"ascii", head + tail}, {"utf-16", wide}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t base = v.region(4);
        v.plant(base + 100, c.text);
        blocks.clear();
        ASSERT_EQ(scan(v.pid()), MD_OK);
        int found = 0;
        for (const seen &b : blocks)
            found += b.rule == "KVO-TEST-0001" && b.address <= base + 100 && base + 100 < b.address + b.size;
        EXPECT_EQ(found, 1);
        v.plant(base + 100, std::string(c.text.size(), '\x5a'));
    }
}

TEST_F(EngineWin, MemoryTheProcessCannotReadIsNotRead)
{
    std::string m = marker("noaccess");
    load_rule(m);
    uint64_t base = v.region(16);
    v.plant(base + 4096, m);
    char a[32];
    snprintf(a, sizeof a, "%llx", (unsigned long long)base);
    ASSERT_EQ(v.cmd(std::string("protect ") + a + " 16"), "ok");
    ASSERT_EQ(scan(v.pid()), MD_OK);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(hits(), 0);
    md_scan_stats k = {};
    ASSERT_EQ(e.get_scan_stats(scanner, &k), MD_OK);
    EXPECT_EQ(k.end_reason, (uint32_t)MD_END_COMPLETE);
    EXPECT_GT(k.bytes_read, 0u); /* the rest of the process was read */
}

TEST_F(EngineWin, RefusesWhatIsNoProcessToScan)
{
    load_rule(marker("refused"));
    EXPECT_EQ(scan(0), -1000);
    EXPECT_EQ(scan(GetCurrentProcessId()), -1000);
    /* An exited process's target value no longer scans, under any pid reuse. */
    md_scan_target t = {};
    t.pid = v.pid();
    t.path = t.cmd_line = "";
    t.target = e.get_target_process(scanner, &t);
    ASSERT_NE(t.target, nullptr);
    uint32_t pid = v.pid();
    v.stop();
    EXPECT_EQ(e.scan_process(scanner, &t), MD_ERR_NO_TARGET);
    EXPECT_EQ(scan(pid), -1000);
}

/* Runs a program to its end; its exit status, with its stdout in *out. */
DWORD run(const std::string &cmdline, std::string *out)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE r, w;
    if (!CreatePipe(&r, &w, &sa, 0))
        return 1000;
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = w;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::string cmd = cmdline;
    bool ok = test_create_process(&cmd[0], TRUE, 0, nullptr, &si, &pi) != 0;
    CloseHandle(w);
    char buf[4096];
    DWORD n;
    while (ok && ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0)
        out->append(buf, n);
    CloseHandle(r);
    if (!ok)
        return 1001;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1002;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

/* kvo-scan.exe as an operator runs it, with a rule of a marker the victim
 * holds or not, and for a pid that is no process: exit status and the line
 * of the hit (pid, rule id, the window's address). */
TEST_F(EngineWin, KvoScanReportsWhatItFoundInItsExitStatus)
{
    std::string m = marker("tool");
    load_rule(m); /* writes rules.yar and storage.ini */
    uint64_t base = v.region(8);
    std::string pid = std::to_string(v.pid());
    std::string tool = "\"" + bin_dir() + "/kvo-scan.exe\" --rules \"" + dir + "\\rules.yar\" --storage \"" + dir +
                       "\\storage.ini\" --strategy \"" + dir + "\\strategy.ini\" --no-throttle ";
    struct {
        const char *name;
        bool plant;
        std::string pid;
        DWORD status;
    } cases[] = {{"nothing matched", false, pid, 0}, {"matched", true, pid, 1}, {"no such process", false, "3", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plant)
            v.plant(base + 64, m);
        std::string out;
        EXPECT_EQ(run(tool + c.pid, &out), c.status) << out;
        if (c.status == 1) {
            unsigned long long at = 0;
            char rule[64] = "";
            ASSERT_EQ(sscanf(out.c_str(), (pid + " %63s %*u 0x%llx").c_str(), rule, &at), 2) << out;
            EXPECT_STREQ(rule, "KVO-WIN-0001");
            EXPECT_LE(at, base + 64);
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

} // namespace
