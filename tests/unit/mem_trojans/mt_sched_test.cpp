/* The scheduler and the scanner together: a scan cut short by a stop is not
 * stored in the scan cache and not reported, so the process is scanned whole
 * at the next start; the same scan left to finish is stored and reported. */
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>

#include "../../fakes/mdengine/md_fake.h"
#include "../pipeline/pipeline_fixture.h"
#include "global_set.h"
#include "kvo_md.h"
#include "../pipeline/switch_seam.h"
#include "mem_scan_sqlite.h"
#include "upload.h"
#include "mem_trojans.h"
#include "mt_seam.h"
#include "mt_sqlite.h"
#include "platform/win32.h"
#include "plugins/upload2mgr.h"

namespace {

// Runs scan_once over one queued child process with a scripted engine, once with the switch turned
// off partway and once undisturbed, and compares counters, cache rows and upload messages.
// s_script is shared with the engine: the fixture fills in the match and the events, and the cases
// read back how many events were delivered and whether the scan was cancelled. SetUp links the
// engine and forgets earlier bindings before init_global_set, because the scanner has to exist
// right after that call.
md_fake_script s_script;
class SchedScan : public Pipeline {
protected:
    void SetUp() override
    {
        Pipeline::SetUp();
        memset(&s_script, 0, sizeof s_script);
        md_fake_publish(&s_script);
        std::filesystem::create_symlink(KVO_BINARY_DIR "/tests/fakes/mdengine/full/mdengine.so",
                                        root + "/bin/mdengine.so");
        // Both bindings live as long as the process, so without these two calls a case would go on
        // with the engine and counters of the case before it.
        kvo_md_forget_for_tests();
        mem_trojans_forget_for_tests();
        write_default_ini();
        ASSERT_EQ(init_global_set(), 0);
        ASSERT_EQ(init_proc_cache(&scan_queue), 0);
        ASSERT_EQ(init_proc_cache(&rescan_queue), 0);
        ASSERT_EQ(start_transaction(&g_cache_db), 0);
        ASSERT_NE(g_md_scanner, nullptr) << "the scripted engine did not initialise";

        /* The report of a threat goes to the host-state and upload fakes,
         * beside the scripted capture plugin. */
        std::string mods = root + "/mods";
        std::filesystem::create_directories(mods);
        for (const char *so : {"cap_process/kvo_cap_process.4.so", "host_state/kvo_host_state.3.so",
                               "upload2mgr/kvo_upload2mgr.2.so"})
            std::filesystem::create_symlink(std::string(KVO_BINARY_DIR "/tests/fakes/") + so,
                                            mods + "/" + std::filesystem::path(so).filename().string());
        volatile ms_conf *sw = bind_fake_switch(mods.c_str());
        ASSERT_NE(sw, nullptr);
        // The hook works on the switch it is given, so the switch has to be bound first.
        switch_at_sleep_install(sw);

        /* A process with one matching rule, twenty progress events. */
        s_script.target_value = (void *)0x5150;
        md_detection_record *r = &s_script.records[0];
        r->score = 9;
        snprintf(r->rule_id, sizeof r->rule_id, "R1");
        s_script.hits[0] = 1;
        s_script.record_count = 1;
        for (int i = 0; i < 20; i++)
            s_script.events[i].event = MD_EVENT_PROGRESS;
        s_script.event_count = 20;
    }
    void TearDown() override
    {
        // The hook holds the switch pointer and is therefore removed before the switch is
        // forgotten.
        switch_at_sleep_remove();
        mem_scan_forget_switch_for_tests();
        Pipeline::TearDown();
        kvo_md_forget_for_tests();
        mem_trojans_forget_for_tests();
        unsetenv(MD_FAKE_ENV);
    }
    void queue_child(const std::string &arg)
    {
        uint32_t c = spawn_child(arg);
        process_info rec = make_record(c, "sleep " + arg, k_sleep_path);
        ASSERT_EQ(add_proc_to_cache(&scan_queue, &rec), 0);
    }
};

TEST_F(SchedScan, AScanCutShortByAStopIsNeitherCachedNorReported)
{
    queue_child("2801");
    // The scan sleeps once for each progress event, so turning the switch off at the third sleep
    // ends delivery at 3 of the 20 events.
    g_switch_at_sleep.off_at = 3;
    scan_once(&scan_queue);
    api_info *api = &g_api_table.api[0];
    EXPECT_EQ(s_script.delivered, 3);
    EXPECT_EQ(s_script.cancelled, 1);
    EXPECT_EQ(api->scan_sum, 1u);
    // The stopped scan still counts in scan_sum, but as a failure: the match in the script must
    // not reach scan_threat_num.
    EXPECT_EQ(api->scan_fail_num, 1u);
    EXPECT_EQ(api->scan_threat_num, 0u);
    EXPECT_TRUE(cache_rows().empty());
    EXPECT_EQ(count_prefix("upload msg : "), 0);
}

TEST_F(SchedScan, TheSameScanLeftToFinishIsCachedAndReported)
{
    queue_child("2802");
    scan_once(&scan_queue);
    api_info *api = &g_api_table.api[0];
    EXPECT_EQ(s_script.delivered, 20);
    // Twenty sleeps for twenty events show that the hook was in place here too and simply never
    // turned the switch off.
    EXPECT_EQ(g_switch_at_sleep.sleeps, 20);
    EXPECT_EQ(api->scan_threat_num, 1u);
    EXPECT_EQ(api->scan_fail_num, 0u);
    auto rows = cache_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->second.first, 1);
    EXPECT_EQ(count_prefix("upload msg : "), 1);
}

/* A threat whose envelope the upload plugin refuses (its spool disk is
 * full) is not done: no row of the detection filter says it was sent, the
 * scan cache keeps nothing, and once the plugin takes envelopes again the
 * next scan reports it. A run of refusals is logged at its first. */
class SchedUnspooled : public SchedScan {
protected:
    void SetUp() override
    {
        SchedScan::SetUp();
        /* One matched block, so that the dump makes the filter's row. */
        s_script.events[0].event = MD_EVENT_BLOCK_MATCHED;
        s_script.events[0].record = 0;
        s_script.events[0].size = sizeof k_block - 1;
        s_script.events[0].data = (const uint8_t *)k_block;
        s_script.event_count = 2;
        s_script.events[1].event = MD_EVENT_PROGRESS;
        upload = dll_open(UPLOAD2MGR_MODULE);
        ASSERT_NE(upload, nullptr);
        set_result = (void (*)(int32_t))dll_get_addr(upload, "upload_fake_set_result");
        taken = (uint32_t (*)(void))dll_get_addr(upload, "upload_fake_count");
        ((void (*)(void))dll_get_addr(upload, "upload_fake_reset"))();
    }
    void TearDown() override
    {
        set_result(0);
        dll_close(upload);
        SchedScan::TearDown();
    }
    /* Send times of the filter's rows for rule R1. */
    std::vector<int64_t> sent_times()
    {
        std::vector<int64_t> out;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(g_mt_cache_db.db,
                               "select last_sent_time from mt_filter_cache where rule_id like 'R1%'",
                               -1, &st, nullptr) != SQLITE_OK)
            return out;
        while (sqlite3_step(st) == SQLITE_ROW)
            out.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        return out;
    }
    static constexpr char k_block[] = "a matched block of R1";
    void *upload = nullptr;
    void (*set_result)(int32_t) = nullptr;
    uint32_t (*taken)(void) = nullptr;
};

TEST_F(SchedUnspooled, ARefusedReportLeavesNoSentRowAndIsReportedAtTheNextScan)
{
    uint32_t c = spawn_child("2803");
    process_info rec = make_record(c, "sleep 2803", k_sleep_path);
    set_result(-1);
    for (int walk = 0; walk < 3; walk++) {
        ASSERT_EQ(add_proc_to_cache(&scan_queue, &rec), 0);
        scan_once(&scan_queue);
    }
    api_info *api = &g_api_table.api[0];
    EXPECT_EQ(api->scan_threat_num, 3u) << "reported again at every scan";
    EXPECT_EQ(taken(), 3u);
    EXPECT_EQ(sent_times(), std::vector<int64_t>{0}) << "no row says sent";
    EXPECT_TRUE(cache_rows().empty()) << "not stored as done";
    EXPECT_EQ(count_prefix("upload2mgr failed.[-1]"), 1) << "logged once for the run";
    EXPECT_EQ(count_prefix("==upload process[sleep 2803] info error."), 3);
    EXPECT_EQ(report_unspooled_count(), 3u);

    set_result(0);
    ASSERT_EQ(add_proc_to_cache(&scan_queue, &rec), 0);
    scan_once(&scan_queue);
    EXPECT_EQ(taken(), 4u);
    auto times = sent_times();
    ASSERT_EQ(times.size(), 1u);
    EXPECT_GT(times[0], 0) << "sent once it was taken";
    EXPECT_EQ(count_prefix("upload2mgr takes reports again, 3 report(s) not taken before"), 1);
    /* And now it is suppressed within its window. */
    ASSERT_EQ(add_proc_to_cache(&scan_queue, &rec), 0);
    scan_once(&scan_queue);
    EXPECT_EQ(taken(), 4u);
}

} // namespace
