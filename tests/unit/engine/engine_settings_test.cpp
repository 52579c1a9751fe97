/* The engine's settings files (windows_strategy.ini, md_storage.ini), read by
 * the agent's settings reader: long lines whole, values as written, and
 * files that are not regular files refused without blocking. */
#include "md_internal.h"
#include "md_test_util.h"
#include "jvm/md_jvm_decide.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class EngineSettings : public md_engine_test {
protected:

    /* Engine log lines at or above a level (lower number = more severe). */
    static std::vector<std::string> logged(int32_t worst_level)
    {
        std::vector<std::string> r;
        for (const test_log_line &l : g_md_log.lines())
            if (l.level <= worst_level)
                r.push_back(l.text);
        return r;
    }
};

/* Patterns that fill a line well past 300 bytes, then the one that matters. */
static std::string long_pattern_list(const std::string &last, size_t *count)
{
    std::string v;
    size_t n = 0;
    while (v.size() < 320) {
        v += "/opt/vendor/app" + std::to_string(n) + "/bin/*; ";
        n++;
    }
    v += last;
    *count = n + 1;
    return v;
}

TEST_F(EngineSettings, LongExcludeLineIsReadWholeAndExcludes)
{
    size_t count = 0;
    std::string list = long_pattern_list("md_vict*", &count);
    std::string line = "exclude = " + list;
    ASSERT_GT(line.size(), 300u);
    std::string path = md_test_write("long_exclude.ini", "[process]\ninclude =\n" + line + "\n[scan]\nthreads = 1\n");

    md_strategy s;
    md_strategy_defaults(&s);
    ASSERT_EQ(md_strategy_load(&s, path.c_str()), MD_OK);
    ASSERT_EQ(s.exclude.size(), count);
    EXPECT_EQ(s.exclude.front(), "/opt/vendor/app0/bin/*");
    EXPECT_EQ(s.exclude.back(), "md_vict*");
    EXPECT_EQ(s.threads, 1u); /* the lines after it are read too */
    EXPECT_TRUE(logged(MD_LOG_WARN).empty()) << logged(MD_LOG_WARN)[0];

    /* and the agent's scanner leaves the excluded process alone */
    md_victim victim;
    ASSERT_TRUE(md_victim_start(&victim));
    md_scanner_t agent = nullptr;
    ASSERT_EQ(md_scanner_create(MD_SCANNER_AGENT, &agent), MD_OK);
    ASSERT_EQ(md_load_strategy(agent, path.c_str()), MD_OK);
    md_scan_target t = {};
    t.pid = (uint32_t)victim.pid;
    EXPECT_EQ(md_get_target_process(agent, &t), nullptr);
    md_scanner_destroy(agent);
    md_victim_kill(&victim);
}

/* Values are taken as written: a " ; " inside a list is a separator like any
 * other ';', never the start of a comment that drops the rest. Names are
 * matched without regard to case. */
TEST_F(EngineSettings, ValuesAreReadAsWritten)
{
    struct {
        const char *text;
        std::vector<std::string> include, exclude;
    } cases[] = {
        {"[process]\ninclude = nginx ; java ; md_victim\n", {"nginx", "java", "md_victim"}, {}},
        {"[Process]\nEXCLUDE = a* ;b*\n", {}, {"a*", "b*"}},
        {"; whole-line comment\n[process]\n  ; exclude = x\nexclude = y\n", {}, {"y"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        md_strategy s;
        md_strategy_defaults(&s);
        ASSERT_EQ(md_strategy_load(&s, md_test_write("asw.ini", c.text).c_str()), MD_OK);
        EXPECT_EQ(s.include, c.include);
        EXPECT_EQ(s.exclude, c.exclude);
    }
}

TEST_F(EngineSettings, BrokenLineIsReportedAndTheRestRead)
{
    md_strategy s;
    md_strategy_defaults(&s);
    std::string path = md_test_write("broken.ini", "[scan]\nthreads: 3\nwindow_kib = 64\n");
    ASSERT_EQ(md_strategy_load(&s, path.c_str()), MD_OK);
    EXPECT_EQ(s.threads, 4u);
    EXPECT_EQ(s.window_bytes, 64u * 1024);
    EXPECT_TRUE(g_md_log.contains("strategy " + path + ": line 2 is not a section"));
}

/* Loads on a thread; a load that blocks (a FIFO opened without O_NONBLOCK)
 * is freed by opening the FIFO for writing, and reported as blocked. */
template <typename Fn> static bool runs_unblocked(const std::string &fifo, Fn fn)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    for (int i = 0; i < 2000 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool ok = done;
    if (!ok) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    t.join();
    return ok;
}

struct refused_file {
    const char *name;
    void (*make)(const std::string &path);
    const char *why;
};

static const refused_file k_refused[] = {
    {"fifo", [](const std::string &p) { mkfifo(p.c_str(), 0600); }, "refused: it is a FIFO, not a regular file"},
    {"dev_zero", [](const std::string &p) { symlink("/dev/zero", p.c_str()); },
     "refused: it is a character device, not a regular file"},
    {"oversized",
     [](const std::string &p) {
         std::string big = "[scan]\nthreads = 1\n; " + std::string(2 << 20, 'x') + "\n";
         FILE *f = fopen(p.c_str(), "wb");
         fwrite(big.data(), 1, big.size(), f);
         fclose(f);
     },
     "above the limit of 1048576 bytes"},
};

TEST_F(EngineSettings, StrategyThatIsNotARegularFileIsRefused)
{
    for (const refused_file &c : k_refused) {
        SCOPED_TRACE(c.name);
        std::string path = md_test_dir() + "/refused_strategy_" + c.name + ".ini";
        unlink(path.c_str());
        c.make(path);
        md_strategy s;
        md_strategy_defaults(&s);
        s.threads = 7;
        int32_t rc = MD_OK;
        EXPECT_TRUE(runs_unblocked(path, [&] { rc = md_strategy_load(&s, path.c_str()); }));
        EXPECT_EQ(rc, MD_ERR_FILE);
        EXPECT_EQ(s.threads, 7u); /* the strategy in force stays */
        EXPECT_TRUE(g_md_log.contains("strategy " + path + " refused: "));
        EXPECT_TRUE(g_md_log.contains(c.why));
        unlink(path.c_str());
    }
}

/* The storage file: a long rule_paths line is read whole, and a storage file
 * that is not a regular file is refused (the main rules still load). */
TEST_F(EngineSettings, StorageFileIsReadWholeOrRefused)
{
    std::string marker = md_test_marker("settings-extra");
    md_test_write("settings_extra.yar", "rule settings_extra { strings: $a = \"" + marker + "\" condition: $a }\n");
    std::string main_rules = md_test_write("settings_main.yar", "rule settings_main { condition: false }\n");
    size_t count = 0;
    std::string paths = long_pattern_list("settings_extra.yar", &count);
    std::string storage = md_test_write("settings_storage.ini", "[storage]\nrule_paths = " + paths + "\n");

    md_scanner_t scanner = nullptr;
    ASSERT_EQ(md_scanner_create(MD_SCANNER_OPERATOR, &scanner), MD_OK);
    ASSERT_EQ(md_load_rules(scanner, main_rules.c_str(), storage.c_str()), MD_OK);
    md_detection_info info;
    ASSERT_EQ(md_get_detection_info(scanner, &info), MD_OK);
    EXPECT_EQ(info.count, (int32_t)(2 + md_jvm_decision_count()));
    md_scanner_destroy(scanner);

    /* a fresh scanner: the detection summary shows the rules of a scanner's first load */
    ASSERT_EQ(md_scanner_create(MD_SCANNER_OPERATOR, &scanner), MD_OK);
    std::string fifo = md_test_dir() + "/settings_storage_fifo.ini";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int32_t rc = MD_ERR_FAILED;
    EXPECT_TRUE(runs_unblocked(fifo, [&] { rc = md_load_rules(scanner, main_rules.c_str(), fifo.c_str()); }));
    EXPECT_EQ(rc, MD_OK);
    ASSERT_EQ(md_get_detection_info(scanner, &info), MD_OK);
    EXPECT_EQ(info.count, (int32_t)(1 + md_jvm_decision_count()));
    EXPECT_TRUE(g_md_log.contains("storage " + fifo + " refused: it is a FIFO"));
    md_scanner_destroy(scanner);
    unlink(fifo.c_str());
}
