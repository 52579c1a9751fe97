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
    void TearDown() override
    {
        if (scanner != nullptr) {
            md_scanner_destroy(scanner);
            md_finalize();
        }
        v.stop();
    }
    /* The engine initialised with logger and a scanner of kind on the
     * strategy and rules given as texts, written to dir. */
    void open_scanner(const tmp_dir &dir, int32_t kind, const std::string &strategy, const std::string &rules,
                      int32_t level, md_logger_fn logger)
    {
        md_set_logger(level, logger);
        ASSERT_EQ(md_initialize(), MD_OK);
        ASSERT_EQ(md_scanner_create(kind, &scanner), MD_OK);
        ASSERT_EQ(md_load_strategy(scanner, dir.write("st.ini", strategy).c_str()), MD_OK);
        ASSERT_EQ(md_load_rules(scanner, dir.write("r.yar", rules).c_str(), dir.write("s.ini", "[storage]\n").c_str()),
                  MD_OK);
    }
    /* One scan of the victim: the hits of rule_id, or -1 without a target
     * or such a rule. */
    int scan_hits(const char *rule_id)
    {
        md_scan_target t = {};
        t.pid = v.pid();
        t.path = t.cmd_line = "";
        t.target = md_get_target_process(scanner, &t);
        if (t.target == nullptr || md_scan_process(scanner, &t) != MD_OK)
            return -1;
        md_detection_info info = {};
        md_get_detection_info(scanner, &info);
        for (int32_t i = 0; i < info.count; i++)
            if (strcmp(info.records[i].rule_id, rule_id) == 0)
                return info.hits[i];
        return -1;
    }
    victim v;
    md_scanner_t scanner = nullptr;
};

void quiet(int32_t, const char *, int32_t, const char *) {}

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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tmp_dir dir("md_win_patterns");
        open_scanner(dir, MD_SCANNER_AGENT, "[process]\n" + c.process,
                     "rule r { strings: $a = \"zz-not-here-zz\" condition: $a }\n", MD_LOG_ERROR, quiet);
        EXPECT_EQ(scan_hits("r") >= 0, c.target);
        md_scanner_destroy(scanner);
        md_finalize();
        scanner = nullptr;
    }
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
    open_scanner(dir, MD_SCANNER_OPERATOR, "[jvm]\nclass_inventory = 1\n",
                 "rule jvm_rule { strings: $a = \"" + marker + "\" condition: $a }\n", MD_LOG_WARN,
                 [](int32_t, const char *, int32_t, const char *m) { lines.push_back(m); });
    uint64_t base = v.region(2);
    v.plant(base + 8, marker);
    EXPECT_EQ(scan_hits("jvm_rule"), 1);
    EXPECT_EQ(scan_hits("jvm_rule"), 1);
    int said = 0;
    for (const std::string &l : lines)
        said += l.find("not supported on Windows") != std::string::npos;
    EXPECT_EQ(said, 1);
}

/* The window table on Windows: a second scan of an unchanged process takes
 * its windows' results from the table and still reports the marker; a
 * window whose bytes changed is matched again and finds the new marker. */
TEST_F(RegionsWin, SecondScanTakesUnchangedWindowsFromTheTable)
{
    tmp_dir dir("md_win_table");
    std::string first = "KVOW-table-first-" + std::to_string(GetTickCount64());
    std::string later = "KVOW-table-later-" + std::to_string(GetTickCount64());
    open_scanner(dir, MD_SCANNER_OPERATOR, "[scan]\nwindow_kib = 64\noverlap_kib = 4\ndigest_table_kib = 4096\n",
                 "rule first_rule { strings: $a = \"" + first + "\" condition: $a }\n"
                 "rule later_rule { strings: $a = \"" + later + "\" condition: $a }\n",
                 MD_LOG_ERROR, quiet);
    uint64_t base = v.region(32);
    v.plant(base + 128, first);
    EXPECT_EQ(scan_hits("first_rule"), 1);
    EXPECT_EQ(scanner->windows_reused, 0u);
    EXPECT_EQ(scan_hits("first_rule"), 1);
    EXPECT_GT(scanner->windows_reused, 0u) << "unchanged windows matched again";
    v.plant(base + 20 * 4096, later);
    EXPECT_EQ(scan_hits("later_rule"), 1) << "a changed window taken from the table";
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
