/* Helpers for the engine's tests: a victim process driven over pipes, rule
 * and strategy files in a temporary directory, a capturing logger and an
 * event recorder. */
#ifndef KVO_TESTS_ENGINE_MD_TEST_UTIL_H
#define KVO_TESTS_ENGINE_MD_TEST_UTIL_H

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "engine/mdengine.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

struct md_victim {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string pending;
};

bool md_victim_start(md_victim *v);
std::string md_victim_cmd(md_victim *v, const std::string &cmd);
uint64_t md_victim_addr(md_victim *v, const std::string &cmd);
/* Plants marker at addr, hex-encoded and XORed so the command line does not hold it. */
void md_victim_plant(md_victim *v, uint64_t addr, const std::string &marker);
/* Writes bytes at addr from this process (process_vm_writev) while the
 * victim sleeps in its read: it runs no code, so nothing else of it changes. */
bool md_victim_write(md_victim *v, uint64_t addr, const std::string &bytes);
void md_victim_kill(md_victim *v);

/* A marker unique to this run, built at run time. */
std::string md_test_marker(const char *tag);

std::string md_test_dir();
std::string md_test_write(const std::string &name, const std::string &text);
/* One rule per (identifier, marker); condition any of them. */
std::string md_test_rule(const std::string &ident, const std::vector<std::string> &markers,
                         const std::string &meta = "");

/* The engine's log lines, for every engine case: md_test_logger is the
 * logger the fixtures hand to md_set_logger, and each fixture clears the
 * capture before its case, so a case sees only its own lines. */
extern test_log g_md_log;
void md_test_logger(int32_t level, const char *file, int32_t line, const char *message);

struct md_seen_block {
    std::string rule_id;
    uint64_t address;
    uint64_t size;
    std::string data;
};

struct md_recorder {
    std::vector<md_seen_block> blocks;
    int progress = 0, begin = 0, end = 0;
    std::thread::id thread;
    bool wrong_thread = false;
    /* Called on each progress event when set. */
    void (*on_progress)(md_recorder *) = nullptr;
    void *user = nullptr;
    int blocks_for(const std::string &rule_id) const;
};
int32_t md_test_record(void *context, int32_t event, void *data, void *target);

/* The engine initialised once per suite with md_test_logger, the log
 * cleared before each case. */
class md_engine_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        md_set_logger(MD_LOG_TRACE, md_test_logger);
        ASSERT_EQ(md_initialize(), MD_OK);
    }
    static void TearDownTestSuite() { md_finalize(); }
    void SetUp() override { g_md_log.clear(); }
};

/* Also a live victim and an operator scanner with the suite's strategy
 * file, whose events go to rec. */
class md_victim_test : public md_engine_test {
protected:
    /* The strategy file's name in the test directory, and its text. */
    virtual std::string strategy_name() const = 0;
    virtual std::string strategy_text() const = 0;

    void SetUp() override
    {
        md_engine_test::SetUp();
        ASSERT_TRUE(md_victim_start(&victim));
        ASSERT_EQ(md_scanner_create(MD_SCANNER_OPERATOR, &scanner), MD_OK);
        ASSERT_EQ(md_load_strategy(scanner, md_test_write(strategy_name(), strategy_text()).c_str()), MD_OK);
        rec.thread = std::this_thread::get_id();
        ASSERT_EQ(md_set_callback(scanner, md_test_record, &rec), MD_OK);
    }
    void TearDown() override
    {
        md_scanner_destroy(scanner);
        md_victim_kill(&victim);
    }
    /* One scan of pid; -1000 when the engine gives no target for it. */
    int32_t scan(pid_t pid)
    {
        md_scan_target t = {};
        t.pid = (uint32_t)pid;
        t.path = "";
        t.cmd_line = "";
        t.target = md_get_target_process(scanner, &t);
        if (t.target == nullptr)
            return -1000;
        return md_scan_process(scanner, &t);
    }
    md_scan_stats stats()
    {
        md_scan_stats k;
        md_get_scan_stats(scanner, &k);
        return k;
    }

    md_victim victim;
    md_scanner_t scanner = nullptr;
    md_recorder rec;
};

#endif
