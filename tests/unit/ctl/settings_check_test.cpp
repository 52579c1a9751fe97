/* The settings check: a tree holding the shipped settings files checks
 * clean; each bad setting of the table below gives exactly the findings
 * listed; the two programs print them and exit 1. The host's uptime comes
 * from the virtual clock, so the process_live_time findings do not depend
 * on how long this machine has been up. */
#include <errno.h>
#include <regex>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "host/obx_settings.h"
#include "platform/win32.h"
#include "settings_check.h"
#include "common/run_command.h"
#include "common/tmp_dir.h"

namespace {

namespace fs = std::filesystem;

const char *const k_shipped[] = {
    KVO_SOURCE_DIR "/config/agent.ini",
    KVO_SOURCE_DIR "/config/module_switch.ini",
    KVO_SOURCE_DIR "/config/mem_scan.ini",
    KVO_SOURCE_DIR "/config/mem_trojans_conf.ini",
    KVO_SOURCE_DIR "/config/upload.ini",
    KVO_SOURCE_DIR "/config/host_state.ini",
    KVO_SOURCE_DIR "/src/engine/config/windows_strategy.ini",
    KVO_SOURCE_DIR "/src/engine/config/md_storage.ini",
};

/* A tree with the shipped settings (mode 0640) and the plugins agent.ini
 * names present in bin/. */
struct tree {
    tmp_dir dir{"kvo_check"};
    tree()
    {
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "bin");
        for (const char *src : k_shipped) {
            std::string to = dir / ("config/" + fs::path(src).filename().string());
            fs::copy_file(src, to);
            chmod(to.c_str(), 0640);
        }
        for (const char *p : {"kvo_mem_scan.30.so", "kvo_upload2mgr.2.so", "kvo_file_upload.30.so"})
            dir.write("bin/" + std::string(p), "");
    }
    /* The engine and rules of this build, for the programs' check of the
     * rules. */
    void add_engine() const
    {
        fs::create_symlink(KVO_BINARY_DIR "/bin/mdengine.so", dir / "bin/mdengine.so");
        fs::create_symlink(KVO_BINARY_DIR "/lib", dir / "lib");
        fs::copy_file(KVO_BINARY_DIR "/config/mmdt.db", config("mmdt.db"));
    }
    std::string config(const std::string &name) const { return dir / ("config/" + name); }
    /* Replaces the first line that starts with from by to (to "" drops it). */
    void replace(const std::string &name, const std::string &from, const std::string &to) const
    {
        std::string text = read_file(config(name));
        size_t at = text.find("\n" + from);
        ASSERT_NE(at, std::string::npos) << from;
        size_t end = text.find('\n', at + 1);
        text.replace(at + 1, end - at - 1, to);
        dir.write("config/" + name, text, 0640);
    }
    void append(const std::string &name, const std::string &text) const
    {
        dir.write("config/" + name, read_file(config(name)) + text, 0640);
    }
    std::vector<std::string> check() const
    {
        std::vector<std::string> out;
        settings_check_root(
            dir.path.c_str(), 0,
            [](const settings_finding *f, void *arg) {
                char line[2048];
                settings_finding_format(f, line, sizeof line);
                ((std::vector<std::string> *)arg)->push_back(line);
            },
            &out);
        return out;
    }
};

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += "  " + l + "\n";
    return s;
}

class SettingsCheck : public ::testing::Test {
protected:
    /* up an hour: the shipped process_live_time (60 s) is reached, a day is not */
    void SetUp() override { kvo_clock_use_virtual(3600 * 1000, 1767225600, 0); }
    void TearDown() override { kvo_clock_use_real(); }
};

TEST_F(SettingsCheck, TheShippedSettingsCheckClean)
{
    tree t;
    std::vector<std::string> found = t.check();
    EXPECT_TRUE(found.empty()) << joined(found)
                               << "(a key a shipped file sets needs its row in the settings "
                                  "table, src/host/base/settings_table.cpp)";
}

struct bad_case {
    const char *name;
    std::function<void(const tree &)> edit;
    /* each a regular expression that exactly one finding matches; no other
     * finding is allowed */
    std::vector<std::string> expected;
};

const std::vector<bad_case> &bad_cases()
{
    static const std::vector<bad_case> cases = {
        {"a misspelt key, and the key it was meant to be missing",
         [](const tree &t) { t.replace("mem_scan.ini", "process_live_time", "proces_live_time = 60"); },
         {R"(mem_scan\.ini:\d+: config\.proces_live_time: unknown key in \[config\] of mem_scan\.ini, not read; did you mean process_live_time\?$)",
          R"(mem_scan\.ini: config\.process_live_time: missing; its reader logs an error and uses 60000$)",
          R"(mem_scan\.ini: config\.process_live_time: 60000 s in force: no process on this host \(up 3600 s\) has lived that long, so every walk scans nothing for another 56400 s$)"}},
        {"a value out of range replaced by the default",
         [](const tree &t) { t.replace("mem_scan.ini", "scan_max_time", "scan_max_time = 31"); },
         {R"(config\.scan_max_time: "31" is out of range \(1 to 30 s\); the value used is 30$)"}},
        {"a process_live_time no process has reached yet",
         [](const tree &t) { t.replace("mem_scan.ini", "process_live_time", "process_live_time = 86400"); },
         {R"(config\.process_live_time: 86400 s in force: .*up 3600 s.*another 82800 s$)"}},
        {"a negative threshold wraps and is clamped to 11",
         [](const tree &t) { t.replace("mem_trojans_conf.ini", "score_upload_threshold", "score_upload_threshold = -1"); },
         {R"(config\.score_upload_threshold: "-1" is negative \(1 to 11\); the value used is 11$)"}},
        {"a number with text after it",
         [](const tree &t) { t.replace("mem_trojans_conf.ini", "score_upload_threshold", "score_upload_threshold = 12abc"); },
         {R"(config\.score_upload_threshold: "12abc" has text after the number \(1 to 11\); the value used is 11$)"}},
        {"a number beyond 32 bits",
         [](const tree &t) { t.replace("mem_trojans_conf.ini", "score_upload_threshold", "score_upload_threshold = 99999999999"); },
         {R"(config\.score_upload_threshold: "99999999999" does not fit in 32 bits \(1 to 11\); the value used is 11$)"}},
        {"an upload number that is not a number takes its default",
         [](const tree &t) { t.replace("upload.ini", "batch_max", "batch_max = lots"); },
         {R"(upload\.ini:\d+: spool\.batch_max: "lots" is not a decimal number \(1 to 100000 envelopes\); the value used is 500$)"}},
        {"a comment after a number",
         [](const tree &t) { t.replace("upload.ini", "batch_max", "batch_max = 100 ; a hundred"); },
         {R"(spool\.batch_max: "100 ; a hundred" is not a decimal number \(1 to 100000 envelopes\); the value used is 500; a comment after a value is part of the value, write it on a line of its own$)"}},
        {"an upload number above its range is clamped",
         [](const tree &t) { t.replace("upload.ini", "timeout_ms", "timeout_ms = 9000000"); },
         {R"(server\.timeout_ms: "9000000" is above the most allowed \(100 to 600000 ms\); the value used is 600000$)"}},
        {"a Kafka number out of range is refused",
         [](const tree &t) { t.append("upload.ini", "linger_ms = 5000\n"); },
         {R"(kafka\.linger_ms: "5000" is out of range \(0 to 1000 ms\): refused, and what reads it does not start$)"}},
        {"an engine value out of range, names without regard to case",
         [](const tree &t) { t.replace("windows_strategy.ini", "window_kib", "Window_KiB = 9999"); },
         {R"(scan\.Window_KiB: "9999" is above the most allowed \(16 to 4096 KiB\); the value used is 4096$)"}},
        {"a choice that is none of the choices",
         [](const tree &t) { t.replace("windows_strategy.ini", "file_mappings", "file_mappings = some"); },
         {R"(regions\.file_mappings: "some" is none of: modified all none$)"}},
        {"scanning switched off",
         [](const tree &t) { t.replace("module_switch.ini", "mem_scan = ", "mem_scan = 0"); },
         {R"(module_switch\.ini:\d+: module_switch\.mem_scan: memory scanning is switched off)"}},
        {"a switch value out of its field keeps the value read before",
         [](const tree &t) { t.replace("module_switch.ini", "mem_scan = ", "mem_scan = 65536"); },
         {R"(module_switch\.mem_scan: "65536" is out of range \(-32768 to 32767\); the value used is 1$)"}},
        {"the scanner left out of the plugin list",
         [](const tree &t) { t.replace("agent.ini", "plugins", "plugins = kvo_upload2mgr.2.so"); },
         {R"(agent\.plugins: kvo_mem_scan\.30\.so is not in the list: memory scanning never starts$)"}},
        {"a plugin that is not in bin/",
         [](const tree &t) { t.replace("agent.ini", "plugins", "plugins = kvo_mem_scan.30.so, kvo_upload.so"); },
         {R"(agent\.plugins: "kvo_upload\.so": no such plugin in .*/bin$)"}},
        {"a white-list rule that exempts every process",
         [](const tree &t) {
             t.replace("mem_scan.ini", "[cmdline]", "[cmdline]\nsum = 1\ncmdline0 = .*");
             t.replace("mem_scan.ini", "sum = 0", "");
         },
         {R"(cmdline\.cmdline0: matches the empty text, so it matches every command line: every process is exempt from scanning$)"}},
        {"a white-list rule that does not compile, and one past sum",
         [](const tree &t) {
             t.append("mem_scan.ini", "[process_path]\nsum = 1\nprocess_path0 = ^/opt/([\n"
                                      "process_path1 = ^/usr/sbin/x$\n");
         },
         {R"(process_path\.process_path0: does not compile .*; the rule is not loaded$)",
          R"(process_path\.process_path1: not read: sum is 1, so only process_path0 to process_path0 are read$)",
          R"(process_path\.sum: written again on line \d+, which counts; this one is not used$)"}},
        {"a white-list count beyond 32 bits reads as -1 and loads no rule",
         [](const tree &t) { t.replace("mem_scan.ini", "sum = 0", "sum = 99999999999"); },
         {R"(cmdline\.sum: "99999999999" reads as -1, negative: no rule of \[cmdline\] is loaded$)"}},
        {"a white-list count with text after it, and its rules missing",
         [](const tree &t) { t.replace("mem_scan.ini", "sum = 0", "sum = 2 rules"); },
         {R"(cmdline\.sum: "2 rules" has text after the number; the count used is 2$)",
          R"(cmdline\.sum: 2 but 2 of the rule keys are missing \(the first: cmdline0\)$)"}},
        {"walk_pid_tree that is no list of pids",
         [](const tree &t) { t.append("mem_scan.ini", "[config]\nwalk_pid_tree = 1,,2\n"); },
         {R"(config\.walk_pid_tree: "1,,2" is not a list of at most 64 pids .*every process is walked$)"}},
        {"an exclude of every process",
         [](const tree &t) { t.replace("windows_strategy.ini", "exclude", "exclude = *"); },
         {R"(process\.exclude: "\*" excludes every process: the walks scan nothing$)"}},
        {"a plaintext url",
         [](const tree &t) { t.replace("upload.ini", "url =", "url = http://collector.example/in"); },
         {R"(server\.url: \[server\] url is a plaintext http:// URL.*refused.*: no event is delivered$)"}},
        {"an unknown section with the nearest name",
         [](const tree &t) { t.replace("mem_trojans_conf.ini", "[config]", "[confg]"); },
         {R"(mem_trojans_conf\.ini:\d+: \[confg\]: unknown section \[confg\] of mem_trojans_conf\.ini; its keys are not read; did you mean \[config\]\?$)"}},
        {"a key in the wrong section",
         [](const tree &t) { t.append("upload.ini", "[server]\nbatch_max = 10\n"); },
         {R"(server\.batch_max: unknown key in \[server\] of upload\.ini, not read; it belongs in \[spool\]$)"}},
        {"a broken line and a key before any section",
         [](const tree &t) { t.dir.write("config/host_state.ini", "host_uuid = x\n[host]\nno equals sign\n", 0640); },
         {R"(host_state\.ini:1: host_uuid: key before any section, not read$)",
          R"(host_state\.ini:3: not a \[section\], a key = value or a comment; skipped$)"}},
        {"a host identifier that is refused",
         [](const tree &t) { t.replace("host_state.ini", "host_uuid", "host_uuid = " + std::string(256, 'a')); },
         {R"(host\.host_uuid: refused \(.*\); the machine id is used$)"}},
        {"a missing file",
         [](const tree &t) { fs::remove(t.config("agent.ini")); },
         {R"(/config/agent\.ini: missing; every key takes its default$)"}},
        {"a FIFO in place of a file",
         [](const tree &t) {
             fs::remove(t.config("upload.ini"));
             ASSERT_EQ(mkfifo(t.config("upload.ini").c_str(), 0600), 0);
         },
         {R"(/config/upload\.ini: refused: it is a FIFO, not a regular file; read as if it were missing$)"}},
        {"a symbolic link to nothing",
         [](const tree &t) {
             fs::remove(t.config("module_switch.ini"));
             fs::create_symlink("/nonexistent/switch.ini", t.config("module_switch.ini"));
         },
         {R"(/config/module_switch\.ini: a symbolic link to /nonexistent/switch\.ini, which does not exist; every key takes its default$)"}},
        {"a symbolic link to a FIFO",
         [](const tree &t) {
             ASSERT_EQ(mkfifo((t.dir / "fifo").c_str(), 0600), 0);
             fs::remove(t.config("upload.ini"));
             fs::create_symlink(t.dir / "fifo", t.config("upload.ini"));
         },
         {R"(/config/upload\.ini: a symbolic link to .*/fifo: refused: it is a FIFO, not a regular file; read as if it were missing$)"}},
        {"a file every user can write",
         [](const tree &t) { chmod(t.config("mem_scan.ini").c_str(), 0666); },
         {R"(/config/mem_scan\.ini: writable by every user \(mode 666\))"}},
        {"a settings file nothing reads",
         [](const tree &t) { t.dir.write("config/mem_scan.in.ini", "[config]\n", 0640); },
         {R"(/config/mem_scan\.in\.ini: not a settings file any part of the agent reads; did you mean mem_scan\.ini\?$)"}},
    };
    return cases;
}

TEST_F(SettingsCheck, EachBadSettingGivesItsFindingsAndNoOther)
{
    for (const bad_case &c : bad_cases()) {
        SCOPED_TRACE(c.name);
        tree t;
        c.edit(t);
        std::vector<std::string> found = t.check();
        EXPECT_EQ(found.size(), c.expected.size()) << joined(found);
        for (const std::string &pattern : c.expected) {
            std::regex re(pattern);
            int matches = 0;
            for (const std::string &line : found)
                matches += std::regex_search(line, re) ? 1 : 0;
            EXPECT_EQ(matches, 1) << pattern << "\n" << joined(found);
        }
    }
}

/* The loaders' defaults that are also spelt as constants agree with the table. */
TEST(SettingsTable, ConstantsOfTheReadersAgreeWithTheTable)
{
    EXPECT_EQ(obx_setting_find("mem_scan.ini", "config", "sqlite_num")->def, MS_DEFAULT_SQLITE_NUM);
    EXPECT_EQ(obx_setting_find("mem_scan.ini", "config", "scan_max_time")->def, MS_DEFAULT_SCAN_MAX_TIME);
    EXPECT_EQ(obx_setting_find("mem_scan.ini", "config", "process_live_time")->def,
              MS_DEFAULT_PROCESS_LIVE_TIME);
    EXPECT_EQ(obx_setting_find("mem_scan.ini", "config", "rescan_max_time")->def,
              MS_DEFAULT_RESCAN_MAX_TIME);
    EXPECT_EQ(obx_setting_find("mem_scan.ini", "config", "walk_pid_tree")->type, OBX_SETTING_PID_LIST);
}

/* Every (section, key) a reader asks for by name is in a table: a key added
 * to a reader without its row would never be checked, and the check would
 * call it unknown. The readers' calls are found in the sources. */
TEST(SettingsTable, EveryKeyTheReadersAskForIsInATable)
{
    const std::regex call(
        R"re((?:ini_file_get|upload_setting|upload_setting_number)\(\s*[^,()]+,\s*("([a-z_]+)"|([A-Z_]+)),\s*"([a-z_]+)")re");
    const std::regex define(R"re(#define\s+([A-Z_]+)\s+"([a-z_]+)")re");
    /* section names spelt as macros, in any source or header */
    std::map<std::string, std::string> macros;
    for (const auto &e : fs::recursive_directory_iterator(KVO_SOURCE_DIR "/src")) {
        if (!e.is_regular_file())
            continue;
        std::string text = read_file(e.path().string());
        for (std::sregex_iterator m(text.begin(), text.end(), define), end; m != end; ++m)
            macros[(*m)[1]] = (*m)[2];
    }
    int calls = 0;
    for (const auto &e : fs::recursive_directory_iterator(KVO_SOURCE_DIR "/src")) {
        std::string p = e.path().string();
        if (e.path().extension() != ".cpp" || p.find("/agent/ctl/") != std::string::npos)
            continue;
        std::string text = read_file(p);
        for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
            std::string section = (*m)[2].matched ? (*m)[2].str() : macros[(*m)[3]];
            std::string key = (*m)[4];
            SCOPED_TRACE(p + ": [" + section + "] " + key);
            ASSERT_FALSE(section.empty());
            int32_t count = 0;
            const obx_settings_file *files = obx_settings_files(&count);
            bool known = false;
            for (int32_t i = 0; i < count && !known; i++)
                known = obx_setting_lookup(&files[i], section.c_str(), key.c_str()) != nullptr;
            EXPECT_TRUE(known) << "a key a reader asks for needs its row in the settings table, "
                                  "src/host/base/settings_table.cpp";
            calls++;
        }
    }
    /* the search found the readers at all */
    EXPECT_GT(calls, 20);
}

/* ---- The programs ----------------------------------------------------------- */

/* The programs' stdout and stderr together. */
command_result run(const std::string &cmd) { return run_command(cmd + " 2>&1"); }

const char *const k_programs[] = {KVO_CTL_PATH " --root %s check-config",
                                   KVO_AGENT_PATH " --root %s --check-config"};

std::string command(const char *form, const tree &t)
{
    char cmd[1024];
    snprintf(cmd, sizeof cmd, form, t.dir.path.c_str());
    return cmd;
}

TEST(SettingsCheckPrograms, BothProgramsPrintTheFindingsAndExitOne)
{
    tree t;
    t.add_engine();
    for (const char *prog : k_programs) {
        SCOPED_TRACE(command(prog, t));
        command_result clean = run(command(prog, t));
        EXPECT_EQ(clean.status, 0) << clean.out;
        EXPECT_EQ(clean.out, "settings: 8 files under " + t.dir.path + "/config checked, no findings\n");
    }
    t.replace("upload.ini", "batch_max", "batch_mac = 10");
    t.replace("module_switch.ini", "mem_scan = ", "mem_scan = 0");
    /* no shipped rule scores 11: the rules are loaded to find that out */
    t.replace("mem_trojans_conf.ini", "score_upload_threshold", "score_upload_threshold = 11");
    const char *const expected[] = {
        ".*/config/module_switch\\.ini:\\d+: module_switch\\.mem_scan: memory scanning is switched off.*",
        ".*/config/mem_trojans_conf\\.ini:\\d+: config\\.score_upload_threshold: 11 in force, above every "
        "rule's score \\(the highest of the \\d+ rules is \\d+\\): nothing is dumped or reported",
        ".*/config/upload\\.ini:\\d+: spool\\.batch_mac: unknown key in \\[spool\\] of upload\\.ini, not "
        "read; did you mean batch_max\\?",
    };
    for (const char *prog : k_programs) {
        SCOPED_TRACE(command(prog, t));
        command_result bad = run(command(prog, t));
        EXPECT_EQ(bad.status, 1) << bad.out;
        std::vector<std::string> lines = lines_of(bad.out);
        ASSERT_EQ(lines.size(), 4u) << bad.out;
        for (size_t i = 0; i < 3; i++)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
        EXPECT_EQ(lines[3], "settings: 3 findings in 3 files under " + t.dir.path + "/config");
    }
}

TEST(SettingsCheckPrograms, RulesThatDoNotLoadAreAFinding)
{
    tree t;
    t.add_engine();
    t.dir.write("config/mmdt.db", "rule broken {", 0640);
    command_result r = run(command(k_programs[0], t));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("/config/mmdt\\.db: the rules do not load.*: "
                                                     "nothing is detected\n")))
        << r.out;
}

} // namespace
