/* Shared pieces of the plugin-frame tests: a private installation root, the
 * log capture, counters on the host calls of the frame, and the fake switch. */
#ifndef KVO_FRAME_TEST_UTIL_H
#define KVO_FRAME_TEST_UTIL_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "common/log_capture.h"
#include "plugins/module_switch.h"

/* The main loop's line of every pass. */
extern const char k_pass_line[];

/* The shared log capture, with the pass line only counted, since a loop on
 * the virtual clock makes millions of them. */
class frame_log : public test_log {
public:
    frame_log() { tally_only(k_pass_line); }
    uint64_t passes() const { return tally(k_pass_line); }
    /* Waits (real time, generous deadline) until the main loop has made n
     * more passes than now. */
    bool wait_more_passes(uint64_t n) { return wait_tally(k_pass_line, passes() + n); }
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
