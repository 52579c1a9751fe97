/*
 * Builds and removes the environment each scanner test runs in. SetUp creates a private root,
 * links the engine and plugins into it, installs the log capture and virtual clock, and puts the
 * scanner's process-wide variables back to their defaults. The helpers then fill the shared
 * script, which the fake engine plays back when a test scans. TearDown closes the filter database
 * and drops the engine binding before it deletes the root those files live in.
 */
#include "mt_fixture.h"

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>

#include "host/obxbase.h"
#include "../pipeline/switch_seam.h"
#include "mt_seam.h"
#include "mt_sqlite.h"
#include "platform/win32.h"

md_fake_script MemTrojans::script;

namespace {

} // namespace

void MemTrojans::SetUp()
{
    // The script is static and outlives each test, so records, events and call counts of the
    // previous one must be wiped here.
    memset(&script, 0, sizeof script);
    md_fake_publish(&script);
    char tmpl[] = "/tmp/kvo_mt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char *d : {"bin", "config", "var"})
        std::filesystem::create_directories(root + "/" + d);
    use_engine("full");
    obx_set_root(root.c_str());
    /* The capture plugin of the build, for the teardown's _free_process_info,
     * and the recording file-upload plugin for the dumps' hand-offs (the
     * real one would start a sender writing into this root). */
    mods = root + "/mods";
    std::filesystem::create_directories(mods);
    std::filesystem::create_symlink(KVO_BINARY_DIR "/bin/kvo_cap_process.4.so",
                                    mods + "/kvo_cap_process.4.so");
    std::filesystem::create_symlink(KVO_BINARY_DIR "/tests/fakes/file_upload/kvo_file_upload.30.so",
                                    mods + "/kvo_file_upload.30.so");
    obx_set_module_dir(mods.c_str());
    log.install(TEST_LOG_QUIET);
    kvo_clock_use_virtual(10000000, 1700000000, 0);
    switch_at_sleep_install(nullptr);

    // These variables belong to the scanner, not to the fixture object, so without the reset a
    // test would start with what the last one left.
    g_md_scanner = nullptr;
    g_cur_proc_guid = 0;
    memset(&g_detection_info, 0, sizeof g_detection_info);
    scan_interval_time = MT_DEFAULT_SCAN_INTERVAL_MS;
    filter_interval_time = MT_DEFAULT_FILTER_INTERVAL_S;
    score_upload_threshold = MT_DEFAULT_SCORE_THRESHOLD;
    dump_max_size = MT_DEFAULT_DUMP_MAX_MIB * 1048576u;
    kvo_md_forget_for_tests();
    mem_trojans_forget_for_tests();
}

void MemTrojans::TearDown()
{
    // Still open only when the test did not tear the scanner down itself.
    if (g_mt_cache_db.db != nullptr)
        mt_uninit_sqlite(&g_mt_cache_db);
    kvo_md_forget_for_tests();
    mem_trojans_forget_for_tests();
    g_md_scanner = nullptr;
    memset(&g_detection_info, 0, sizeof g_detection_info);
    // Taken before the hook is removed, so the decision below does not depend on what the removal
    // leaves in g_switch_at_sleep.
    bool bound = g_switch_at_sleep.sw != nullptr;
    switch_at_sleep_remove();
    if (bound)
        mem_scan_forget_switch_for_tests();
    unsetenv(MD_FAKE_ENV);
    kvo_clock_use_real();
    log.remove();
    obx_set_module_dir(nullptr);
    std::error_code ec;
    // The overload with an error code does not throw, so a root that cannot be removed does not
    // fail the test.
    std::filesystem::remove_all(root, ec);
}

void MemTrojans::use_engine(const std::string &variant)
{
    std::string link = root + "/bin/mdengine.so";
    // Removes the link and not the engine it points at. It has to go first, because create_symlink
    // throws when the name is taken; a missing link is no error.
    std::filesystem::remove(link);
    if (!variant.empty())
        std::filesystem::create_symlink(
            std::string(KVO_BINARY_DIR "/tests/fakes/mdengine/") + variant + "/mdengine.so", link);
}

void MemTrojans::write_conf(const std::string &body)
{
    std::ofstream(root + "/config/mem_trojans_conf.ini", std::ios::binary) << "[config]\n"
                                                                            << body;
}

void MemTrojans::bind_switch()
{
    g_switch_at_sleep.sw = bind_fake_switch(mods.c_str());
    ASSERT_NE(g_switch_at_sleep.sw, nullptr);
}

// Counts from the pauses already taken: after 3 sleeps, n = 2 sets off_at to 5.
void MemTrojans::switch_off_at_sleep(int n) { g_switch_at_sleep.off_at = g_switch_at_sleep.sleeps + n; }

void MemTrojans::set_switch(int16_t on)
{
    ASSERT_NE(g_switch_at_sleep.sw, nullptr);
    g_switch_at_sleep.sw->mem_scan = on;
}

int MemTrojans::sleeps() const { return g_switch_at_sleep.sleeps; }

// Slot i is rewritten whole, but record_count only grows: rewriting record 0 after record 1 leaves
// the count at 2. A test that wants fewer records resets record_count itself. i is not checked
// against the array.
void MemTrojans::script_record(int i, const char *rule_id, uint32_t score, int32_t hits)
{
    md_detection_record *r = &script.records[i];
    memset(r, 0, sizeof *r);
    r->score = score;
    r->rule_type = 1;
    snprintf(r->rule_id, sizeof r->rule_id, "%s", rule_id);
    snprintf(r->rule_name, sizeof r->rule_name, "name of %s", rule_id);
    snprintf(r->rule_version, sizeof r->rule_version, "1.0");
    script.hits[i] = hits;
    if (script.record_count < i + 1)
        script.record_count = i + 1;
}

// Events that do not fit within MD_FAKE_MAX_EVENTS are dropped without a failure.
void MemTrojans::script_events(int32_t event, int n)
{
    for (int i = 0; i < n && script.event_count < MD_FAKE_MAX_EVENTS; i++) {
        md_fake_event *e = &script.events[script.event_count++];
        memset(e, 0, sizeof *e);
        e->event = event;
    }
}

// Fields not set here are zero. A command line or path longer than its field is cut and still
// terminated.
process_info MemTrojans::make_record(int32_t pid, uint64_t guid, const std::string &cmd,
                                     const std::string &path)
{
    process_info r;
    memset(&r, 0, sizeof r);
    r.pid = pid;
    r.ppid = 1;
    r.guid = guid;
    snprintf(r.cmd_line, sizeof r.cmd_line, "%s", cmd.c_str());
    snprintf(r.path, sizeof r.path, "%s", path.c_str());
    return r;
}
