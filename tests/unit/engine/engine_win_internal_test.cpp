/* The engine's Windows side seen from inside: the process-pattern glob on
 * Windows paths, the regions VirtualQueryEx lists for another process and
 * how the region choice takes them, the agent scanner's include and exclude
 * patterns on a Windows image path, and settings files with CRLF lines. */
#include "md_internal.h"
#include "jvm/md_jvm.h"
#include "md_victim_win.h"

#include <gtest/gtest.h>

#include "common/tmp_dir.h"

namespace {

TEST(GlobWin, MatchesWindowsPathsWithoutCaseAndEitherSlash)
{
    struct {
        const char *pattern, *subject;
        bool match;
    } cases[] = {
        {"java.exe", "java.exe", true},
        {"JAVA.EXE", "java.exe", true},
        {"java*.exe", "javaw.exe", true},
        {"java?.exe", "java.exe", false},
        {"C:/Program Files/*/bin/java.exe", "C:\\Program Files\\Java\\bin\\java.exe", true},
        {"C:\\Program Files\\*\\java.exe", "c:/program files/jdk/bin/java.exe", true},
        {"[jk]ava.exe", "kava.exe", true},
        {"[!jk]ava.exe", "kava.exe", false},
        {"[a-c]md.exe", "cmd.exe", true},
        {"[a-c]md.exe", "dmd.exe", false},
        {"[unclosed", "[unclosed", true},
        {"*", "", true},
        {"?", "", false},
        {"*.exe", "notepad.exe.bak", false},
        {"**x", "aaax", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fnmatch(c.pattern, c.subject, 0) == 0, c.match) << c.pattern << " / " << c.subject;
}

TEST(JvmWin, TheJvmIsJvmDllAndItsInventoryIsNotRead)
{
    EXPECT_TRUE(md_jvm_is_libjvm_path("C:\\Program Files\\Java\\jdk-17\\bin\\server\\jvm.dll"));
    EXPECT_TRUE(md_jvm_is_libjvm_path("\\Device\\HarddiskVolume2\\jdk\\bin\\server\\JVM.DLL"));
    EXPECT_FALSE(md_jvm_is_libjvm_path("C:\\app\\notjvm.dll"));
    EXPECT_FALSE(md_jvm_is_libjvm_path("/usr/lib/jvm/lib/server/libjvm.so"));
    md_jvm_inventory inv;
    std::string why;
    EXPECT_LT(md_jvm_read_inventory(GetCurrentProcessId(), &inv, &why), 0);
    EXPECT_NE(why.find("not supported"), std::string::npos) << why;
}

class RegionsWin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(v.start()); }
    void TearDown() override { v.stop(); }
    victim v;
};

/* The victim's committed region between its two reserved guard pages is
 * one readable private region; its image is listed under its path, private
 * (copy-on-write), and taken page by page under "modified". */
TEST_F(RegionsWin, AnotherProcessRegionsAsTheRegionChoiceTakesThem)
{
    const uint64_t page = 4096;
    uint64_t base = v.region(3);
    ASSERT_NE(base, 0u);
    std::vector<md_vma> vmas;
    ASSERT_EQ(md_proc_read_vmas(v.pid(), &vmas), 0);
    const md_vma *mine = nullptr, *image = nullptr;
    for (const md_vma &m : vmas) {
        EXPECT_LT(m.start, m.end);
        if (m.start <= base && base < m.end)
            mine = &m;
        EXPECT_FALSE(m.start < base && base - page < m.end && m.perms[0] == 'r') << "guard page listed readable";
        if (image == nullptr && m.path.find("md_victim_win.exe") != std::string::npos && m.perms[0] == 'r')
            image = &m;
    }
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->start, base);
    EXPECT_EQ(mine->end, base + 3 * page);
    EXPECT_STREQ(mine->perms, "rw-p");
    EXPECT_TRUE(mine->path.empty());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->perms[3], 'p');

    md_strategy s;
    md_strategy_defaults(&s);
    s.file_mappings = MD_FILES_MODIFIED;
    int mode = -1;
    EXPECT_EQ(md_vma_skip_reason(s, *mine, &mode), nullptr);
    EXPECT_EQ(mode, MD_PAGES_RESIDENT);
    if (!image->has_counts) {
        EXPECT_EQ(md_vma_skip_reason(s, *image, &mode), nullptr);
        EXPECT_EQ(mode, MD_PAGES_ANON_ONLY);
    }
    s.file_mappings = MD_FILES_NONE;
    EXPECT_STREQ(md_vma_skip_reason(s, *image, &mode), "file mapping");

    /* Gone: its regions cannot be listed. */
    uint32_t pid = v.pid();
    v.stop();
    EXPECT_NE(md_proc_read_vmas(pid, &vmas), 0);
}

/* The agent's scanner takes the strategy's patterns against the image path
 * Windows gives (drive, backslashes, any case). */
TEST_F(RegionsWin, AgentPatternsMatchTheWindowsImagePath)
{
    tmp_dir dir("md_win_patterns");
    std::string rules = dir.write("r.yar", "rule r { strings: $a = \"zz-not-here-zz\" condition: $a }\n");
    std::string storage = dir.write("s.ini", "[storage]\n");
    struct {
        const char *name;
        std::string process;
        bool target;
    } cases[] = {
        {"no patterns", "", true},
        {"included by name", "include = MD_VICTIM_WIN.EXE\n", true},
        {"included by a path glob", "include = *\\tests\\md_victim_*\n", true},
        {"not included", "include = java.exe ; w3wp.exe\n", false},
        {"excluded by name", "exclude = md_victim_win.exe\n", false},
        {"excluded by a path glob with slashes", "exclude = */tests/md_victim_win.exe\n", false},
    };
    md_set_logger(MD_LOG_ERROR, [](int32_t, const char *, int32_t, const char *) {});
    ASSERT_EQ(md_initialize(), MD_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        md_scanner_t s = nullptr;
        ASSERT_EQ(md_scanner_create(MD_SCANNER_AGENT, &s), MD_OK);
        std::string strategy = dir.write("st.ini", "[process]\n" + c.process);
        ASSERT_EQ(md_load_strategy(s, strategy.c_str()), MD_OK);
        ASSERT_EQ(md_load_rules(s, rules.c_str(), storage.c_str()), MD_OK);
        md_scan_target t = {};
        t.pid = v.pid();
        t.path = t.cmd_line = "";
        EXPECT_EQ(md_get_target_process(s, &t) != nullptr, c.target);
        md_scanner_destroy(s);
    }
    md_finalize();
}

/* The reader on a window of this process's own memory, where the system
 * answers for the working set: pages never touched are not read (and so
 * not faulted in), touched ones are, and the spans matched are the touched
 * runs. With read_swapped every committed page is read. */
TEST(ReaderWin, ReadsOnlyThePagesInTheWorkingSet)
{
    const uint64_t page = 4096;
    uint8_t *mem = (uint8_t *)VirtualAlloc(nullptr, 6 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(mem, nullptr);
    for (int i : {0, 1, 4})
        mem[i * page] = (uint8_t)(i + 1);
    uint64_t addr = (uint64_t)(uintptr_t)mem;
    md_run run;
    run.start = addr;
    run.end = addr + 6 * page;
    run.regions.push_back({run.start, run.end, MD_PAGES_RESIDENT});
    struct {
        const char *name;
        bool read_swapped;
        std::vector<md_span> spans;
    } cases[] = {{"working set", false, {{0, 2 * page}, {4 * page, page}}}, {"read_swapped", true, {{0, 6 * page}}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        md_scan_stats stats = {};
        md_reader r = {};
        r.stats = &stats;
        r.read_swapped = c.read_swapped;
        md_reader_open(&r, GetCurrentProcessId());
        std::vector<uint8_t> buf(6 * page, 0xee);
        std::vector<md_span> spans;
        bool gone = false;
        md_read_window(&r, run, addr, 6 * page, buf.data(), &spans, &gone);
        bool answered = !r.no_working_set;
        md_reader_close(&r);
        EXPECT_FALSE(gone);
        if (!c.read_swapped && !answered)
            GTEST_SKIP() << "this system gives no working-set answers";
        ASSERT_EQ(spans.size(), c.spans.size());
        for (size_t i = 0; i < spans.size(); i++) {
            EXPECT_EQ(spans[i].offset, c.spans[i].offset);
            EXPECT_EQ(spans[i].len, c.spans[i].len);
        }
        EXPECT_EQ(buf[4 * page], 5);
        EXPECT_EQ(buf[2 * page], 0); /* not read: zero, never the buffer's old bytes */
    }
    VirtualFree(mem, 0, MEM_RELEASE);
}

/* A process that maps a jvm.dll is scanned with the rules, and the engine
 * says once per process that the class inventory is not read on Windows. */
TEST_F(RegionsWin, AJvmIsScannedWithTheRulesAndTheInventoryIsSaidUnsupported)
{
    static std::vector<std::string> lines;
    lines.clear();
    ASSERT_EQ(v.cmd("load " + windows_path(MD_FAKE_JVM_DLL)), "ok");
    tmp_dir dir("md_win_jvm");
    std::string marker = "KVOW-jvm-" + std::to_string(GetTickCount64());
    std::string rules = dir.write("r.yar", "rule jvm_rule { strings: $a = \"" + marker + "\" condition: $a }\n");
    std::string storage = dir.write("s.ini", "[storage]\n");
    std::string strategy = dir.write("st.ini", "[jvm]\nclass_inventory = 1\n");
    md_set_logger(MD_LOG_WARN, [](int32_t, const char *, int32_t, const char *m) { lines.push_back(m); });
    ASSERT_EQ(md_initialize(), MD_OK);
    md_scanner_t s = nullptr;
    ASSERT_EQ(md_scanner_create(MD_SCANNER_OPERATOR, &s), MD_OK);
    ASSERT_EQ(md_load_strategy(s, strategy.c_str()), MD_OK);
    ASSERT_EQ(md_load_rules(s, rules.c_str(), storage.c_str()), MD_OK);
    uint64_t base = v.region(2);
    v.plant(base + 8, marker);
    for (int scan = 0; scan < 2; scan++) {
        md_scan_target t = {};
        t.pid = v.pid();
        t.path = t.cmd_line = "";
        t.target = md_get_target_process(s, &t);
        ASSERT_NE(t.target, nullptr);
        ASSERT_EQ(md_scan_process(s, &t), MD_OK);
        md_detection_info info = {};
        md_get_detection_info(s, &info);
        int hits = 0;
        for (int32_t i = 0; i < info.count; i++)
            hits += strcmp(info.records[i].rule_id, "jvm_rule") == 0 ? info.hits[i] : 0;
        EXPECT_EQ(hits, 1);
    }
    int said = 0;
    for (const std::string &l : lines)
        said += l.find("not supported on Windows") != std::string::npos;
    EXPECT_EQ(said, 1);
    md_scanner_destroy(s);
    md_finalize();
}

/* The window table on Windows: a second scan of an unchanged process takes
 * its windows' results from the table and still reports the marker; a
 * window whose bytes changed is matched again and finds the new marker. */
TEST_F(RegionsWin, SecondScanTakesUnchangedWindowsFromTheTable)
{
    tmp_dir dir("md_win_table");
    std::string first = "KVOW-table-first-" + std::to_string(GetTickCount64());
    std::string later = "KVOW-table-later-" + std::to_string(GetTickCount64());
    std::string rules = dir.write("r.yar", "rule first_rule { strings: $a = \"" + first + "\" condition: $a }\n"
                                           "rule later_rule { strings: $a = \"" + later + "\" condition: $a }\n");
    std::string storage = dir.write("s.ini", "[storage]\n");
    std::string strategy = dir.write("st.ini", "[scan]\nwindow_kib = 64\noverlap_kib = 4\ndigest_table_kib = 4096\n");
    md_set_logger(MD_LOG_ERROR, [](int32_t, const char *, int32_t, const char *) {});
    ASSERT_EQ(md_initialize(), MD_OK);
    md_scanner_t s = nullptr;
    ASSERT_EQ(md_scanner_create(MD_SCANNER_OPERATOR, &s), MD_OK);
    ASSERT_EQ(md_load_strategy(s, strategy.c_str()), MD_OK);
    ASSERT_EQ(md_load_rules(s, rules.c_str(), storage.c_str()), MD_OK);
    uint64_t base = v.region(32);
    v.plant(base + 128, first);
    auto scan_hits = [&](const char *rule_id) {
        md_scan_target t = {};
        t.pid = v.pid();
        t.path = t.cmd_line = "";
        t.target = md_get_target_process(s, &t);
        EXPECT_NE(t.target, nullptr);
        EXPECT_EQ(md_scan_process(s, &t), MD_OK);
        md_detection_info info = {};
        md_get_detection_info(s, &info);
        for (int32_t i = 0; i < info.count; i++)
            if (strcmp(info.records[i].rule_id, rule_id) == 0)
                return info.hits[i];
        return -1;
    };
    EXPECT_EQ(scan_hits("first_rule"), 1);
    EXPECT_EQ(s->windows_reused, 0u);
    EXPECT_EQ(scan_hits("first_rule"), 1);
    EXPECT_GT(s->windows_reused, 0u) << "unchanged windows matched again";
    v.plant(base + 20 * 4096, later);
    EXPECT_EQ(scan_hits("later_rule"), 1) << "a changed window taken from the table";
    md_scanner_destroy(s);
    md_finalize();
}

/* Settings files written on Windows end their lines with CRLF: the values
 * are read as with LF. */
TEST(SettingsWin, CrlfLinesReadAsLf)
{
    tmp_dir dir("md_win_crlf");
    std::string path = dir.write("w.ini", "[scan]\r\nwindow_kib = 256\r\nthreads = 3\r\n[process]\r\n"
                                          "exclude = a.exe ; b.exe\r\n[regions]\r\nfile_mappings = all\r\n");
    md_strategy s;
    md_strategy_defaults(&s);
    ASSERT_EQ(md_strategy_load(&s, path.c_str()), MD_OK);
    EXPECT_EQ(s.window_bytes, 256u * 1024);
    EXPECT_EQ(s.threads, 3u);
    ASSERT_EQ(s.exclude.size(), 2u);
    EXPECT_EQ(s.exclude[1], "b.exe");
    EXPECT_EQ(s.file_mappings, MD_FILES_ALL);
}

} // namespace
