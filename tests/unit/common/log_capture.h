/* The log capture of the unit tests: installed as the obx log's sink, it
 * keeps every line (level, source file, line number, text) logged by any
 * thread, and answers how often a text was logged. One capture is installed
 * at a time (the log has one sink); a fixture installs it in SetUp and
 * removes it in TearDown, and the destructor removes it if still installed.
 *
 *     test_log log;
 *     log.install(TEST_LOG_QUIET);
 *     ...
 *     EXPECT_EQ(log.count("cache over max size", OBX_LOG_WARN), 1) << log.dump();
 *
 * Levels are the OBX_LOG_* values; a level of -1 matches any. */
#ifndef KVO_TEST_COMMON_LOG_CAPTURE_H
#define KVO_TEST_COMMON_LOG_CAPTURE_H

#include <stdint.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct test_log_line {
    int level;
    std::string module; /* base name of the source file */
    int line;
    std::string text;   /* without a trailing newline */
    std::thread::id thread; /* the thread that logged it */
};

/* How a query's text is compared with a line's text. */
enum test_log_match {
    TEST_LOG_EXACT,
    TEST_LOG_PREFIX,
    TEST_LOG_CONTAINS,
};

/* install() flags. */
enum {
    /* The terminal gets no lines while installed (the capture still gets
     * all) unless KVO_TEST_LOG is set in the environment; the level limit
     * goes back to its default at remove(). */
    TEST_LOG_QUIET = 1,
};

class test_log {
public:
    test_log() = default;
    ~test_log();
    test_log(const test_log &) = delete;
    test_log &operator=(const test_log &) = delete;

    void install(int flags = 0);
    void remove();
    /* Keeps one line as the sink would: for a logger other than the obx
     * log's sink (the engine's logger callback forwards here). */
    void record(int level, const char *module, int line, const char *text);

    /* Forgets the lines kept so far and the tallies. */
    void clear();

    /* Lines whose text is exactly text are counted (tally()) but not kept:
     * for a loop that logs a line on every pass, millions of them on the
     * virtual clock. Set before install(). */
    void tally_only(const std::string &text);
    uint64_t tally(const std::string &text) const;

    std::vector<test_log_line> lines() const;
    size_t size() const;

    int count(const std::string &text, int level = -1) const
    {
        return count_matching(TEST_LOG_EXACT, text, level);
    }
    int count_prefix(const std::string &prefix, int level = -1) const
    {
        return count_matching(TEST_LOG_PREFIX, prefix, level);
    }
    int count_containing(const std::string &part, int level = -1) const
    {
        return count_matching(TEST_LOG_CONTAINS, part, level);
    }
    bool has(const std::string &text, int level = -1) const { return count(text, level) > 0; }
    bool has_prefix(const std::string &prefix, int level = -1) const
    {
        return count_prefix(prefix, level) > 0;
    }
    bool contains(const std::string &part, int level = -1) const
    {
        return count_containing(part, level) > 0;
    }
    int count_matching(test_log_match how, const std::string &text, int level) const;

    /* Index of the first kept line at or after from whose text is exactly
     * text (any level when level is -1); -1 when there is none. */
    int index(const std::string &text, int from = 0, int level = -1) const;

    /* Every kept line as "<level> <text>\n", for failure messages. */
    std::string dump() const;

    /* Waits (real time) until a line matching text was logged n times in
     * all, or a tallied text reached n; false after timeout_ms. These wait
     * on the lines themselves, so the deadline is only the failure bound. */
    bool wait_count(const std::string &text, int n, int level = -1, int timeout_ms = 30000);
    bool wait_tally(const std::string &text, uint64_t n, int timeout_ms = 30000);

private:
    static void sink(int level, const char *module, int line, const char *text, void *ctx);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<test_log_line> lines_;
    std::map<std::string, uint64_t> tallies_;
    bool installed_ = false;
    bool quiet_ = false;
};

#endif
