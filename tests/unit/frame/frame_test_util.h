/* Shared pieces of the plugin-frame tests: a private installation root, the
 * log capture, counters on the host calls of the frame, and the fake switch. */
#ifndef KVO_FRAME_TEST_UTIL_H
#define KVO_FRAME_TEST_UTIL_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/module_switch.h"

struct log_line {
    int level;
    std::string text;
};

/* Collects every log line. The main loop's per-pass line is only counted,
 * since a loop on the virtual clock makes millions of them. */
class log_capture {
public:
    void install();
    void remove();
    int count(const std::string &text, int level = -1);
    /* Waits (real time, generous deadline) until text was logged n times. */
    bool wait_count(const std::string &text, int n, int level = -1);
    /* Waits until the main loop has made n more passes than now. */
    bool wait_more_passes(uint64_t n);
    std::vector<log_line> lines();
    uint64_t passes() const { return passes_.load(); }

private:
    static void sink(int level, const char *module, int line, const char *text, void *ctx);
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<log_line> lines_;
    std::atomic<uint64_t> passes_{0};
};

/* Calls the frame makes into the host libraries, counted by the test
 * executable's own definitions of them (they forward to the real ones). */
struct host_calls {
    std::atomic<int> reg_ipc_handler{0};
    std::atomic<int> unreg_ipc_handler{0};
    std::atomic<int> load_keepalive_resource{0};
    std::atomic<int> unload_keepalive_resource{0};
    std::atomic<int> reg_module{0};
    std::atomic<int> fail_reg_ipc_handler{0};  /* non-zero: returned instead */
    std::atomic<int> fail_thread_create{0};    /* non-zero: returned instead */
    void reset();
};
extern host_calls g_host_calls;

/* A fresh <root> with config/ and bin/, removed at destruction. */
class temp_root {
public:
    temp_root();
    ~temp_root();
    const std::string &path() const { return path_; }
    void write(const std::string &rel, const std::string &content);

private:
    std::string path_;
};

/* The fake switch's directory and record (loaded as the plugin loads it). */
std::string fakes_dir();
volatile ms_conf *fake_switch_record();
void fake_switch_set(uint16_t in_force, uint32_t mode, int16_t mem_scan, int16_t mem_scan_alt);

/* Polls the plugin's running flag until it equals want (real time). */
bool wait_running(int want);

#endif
