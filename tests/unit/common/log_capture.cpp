/*
 * Receives log lines through a process-wide sink and either stores each one or, if its exact text
 * was registered, only counts it. Logging threads enter through sink and record; tests read with
 * the query methods or sleep in the wait methods until record signals a change. One mutex guards
 * the lines and tallies, while install and remove change their own flags without it and belong to
 * the controlling thread.
 */
#include "common/log_capture.h"

#include <stdlib.h>

#include <chrono>

#include "host/obxbase.h"

test_log::~test_log() { remove(); }

void test_log::sink(int level, const char *module, int line, const char *text, void *ctx)
{
    static_cast<test_log *>(ctx)->record(level, module, line, text);
}

void test_log::record(int level, const char *module, int line, const char *text)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        auto t = tallies_.find(text);
        if (t != tallies_.end())
            t->second++;
        else
            lines_.push_back({level, module != nullptr ? module : "", line, text,
                              std::this_thread::get_id()});
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    changed_.notify_all();
}

void test_log::install(int flags)
{
    quiet_ = (flags & TEST_LOG_QUIET) != 0;
    // Setting KVO_TEST_LOG, even to an empty value, selects the debug level for a quiet capture.
    if (quiet_)
        obx_log_set_level(getenv("KVO_TEST_LOG") != nullptr ? OBX_LOG_DEBUG : -1);
    obx_log_set_sink(sink, this);
    installed_ = true;
}

void test_log::remove()
{
    // Makes a second call harmless: destroying an already removed capture must not detach one
    // installed later.
    if (!installed_)
        return;
    obx_log_set_sink(nullptr, nullptr);
    if (quiet_)
        obx_log_set_level(OBX_LOG_DEBUG);
    installed_ = false;
}

void test_log::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
    for (auto &t : tallies_)
        t.second = 0;
}

void test_log::tally_only(const std::string &text)
{
    std::lock_guard<std::mutex> g(lock_);
    // emplace leaves an existing entry alone, so registering a text again keeps its count.
    tallies_.emplace(text, 0);
}

uint64_t test_log::tally(const std::string &text) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto t = tallies_.find(text);
    return t != tallies_.end() ? t->second : 0;
}

std::vector<test_log_line> test_log::lines() const
{
    std::lock_guard<std::mutex> g(lock_);
    // Returns a copy made under the lock, so callers can iterate while other threads log.
    return lines_;
}

size_t test_log::size() const
{
    std::lock_guard<std::mutex> g(lock_);
    return lines_.size();
}

static bool text_matches(test_log_match how, const std::string &line, const std::string &text)
{
    switch (how) {
    case TEST_LOG_EXACT:
        return line == text;
    case TEST_LOG_PREFIX:
        // A line shorter than the text compares unequal, so it is no match.
        return line.compare(0, text.size(), text) == 0;
    case TEST_LOG_CONTAINS:
        return line.find(text) != std::string::npos;
    }
    return false;
}

int test_log::count_matching(test_log_match how, const std::string &text, int level) const
{
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const test_log_line &l : lines_)
        n += (level < 0 || l.level == level) && text_matches(how, l.text, text);
    return n;
}

int test_log::index(const std::string &text, int from, int level) const
{
    std::lock_guard<std::mutex> g(lock_);
    // A negative start is treated as 0.
    for (size_t i = from > 0 ? (size_t)from : 0; i < lines_.size(); i++) {
        if ((level < 0 || lines_[i].level == level) && lines_[i].text == text)
            return (int)i;
    }
    return -1;
}

std::string test_log::dump() const
{
    std::lock_guard<std::mutex> g(lock_);
    std::string out;
    for (const test_log_line &l : lines_)
        out += std::to_string(l.level) + " " + l.text + "\n";
    return out;
}

bool test_log::wait_count(const std::string &text, int n, int level, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> g(lock_);
    auto enough = [&] {
        int seen = 0;
        for (const test_log_line &l : lines_)
            seen += (level < 0 || l.level == level) && l.text == text;
        return seen >= n;
    };
    // The condition is checked before sleeping and again at the deadline, so lines already stored
    // count and a timeout returns false only if they are still too few.
    return changed_.wait_until(g, until, enough);
}

bool test_log::wait_tally(const std::string &text, uint64_t n, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> g(lock_);
    auto enough = [&] {
        auto t = tallies_.find(text);
        // An unregistered text never satisfies this, even for n = 0, and waits out the full
        // timeout.
        return t != tallies_.end() && t->second >= n;
    };
    return changed_.wait_until(g, until, enough);
}
