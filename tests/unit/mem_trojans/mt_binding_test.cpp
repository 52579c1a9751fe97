/* The engine binding and the scanner's initialisation and teardown: the
 * order of the engine calls and what they are given, the failure of each
 * step, no engine library, a library without an entry point (nothing of the
 * unloaded copy is ever called or handed back), and the capture plugin's
 * _free_process_info at teardown. */
#include "mt_fixture.h"

#include <dlfcn.h>

#include "host/obxbase.h"
#include "kvo_md.h"
#include "mt_seam.h"
#include "mt_sqlite.h"

namespace {

TEST_F(MemTrojans, InitialisationCallsTheEngineInOrderWithTheInstalledFiles)
{
    script.rules_log = "rules: 3 loaded, 100% of %s %d";
    ASSERT_EQ(mem_trojans_init(), 0);
    /* The summary right after the load: the number of rules in force. */
    const int32_t expected[] = {MDF_INITIALIZE,    MDF_SET_LOGGER,         MDF_SCANNER_CREATE,
                                MDF_LOAD_STRATEGY, MDF_LOAD_RULES, MDF_GET_DETECTION_INFO,
                                MDF_SET_CALLBACK};
    ASSERT_EQ(script.order_len, 7);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(script.order[i], expected[i]) << "call " << i;
    EXPECT_EQ(script.logger_level, 2);
    EXPECT_EQ(script.scanner_kind, MD_SCANNER_AGENT);
    EXPECT_EQ(script.callback_context, nullptr);
    EXPECT_EQ(script.stale_scanner_calls, 0);
    EXPECT_NE(g_md_scanner, nullptr);
    EXPECT_EQ(std::string(script.strategy_path), root + "/bin/../config/windows_strategy.ini");
    EXPECT_EQ(std::string(script.rules_path), root + "/bin/../config/mmdt.db");
    EXPECT_EQ(std::string(script.storage_path), root + "/bin/../config/md_storage.ini");
    /* The engine's own line lands in the log as it was written, with the
     * engine's file, line and level, never taken as a format. */
    int i = log.index("rules: 3 loaded, 100% of %s %d");
    ASSERT_GE(i, 0);
    EXPECT_EQ(log.lines()[i].level, 2);
    EXPECT_EQ(log.lines()[i].module, "md_fake.cpp");
    EXPECT_EQ(log.lines()[i].line, 42);
    /* The filter database was counted before the engine was touched. */
    EXPECT_GE(log.index("mem_trojans filter_db count: 0"), 0);
    EXPECT_LT(log.index("mem_trojans filter_db count: 0"),
              log.index("init mem_trojans config, scan_interval_time[2000], "
                         "filter_interval_time[172800], score_upload_threshold[4], "
                         "dump_max_size[1073741824] "));
}

struct step_failure {
    md_fake_op op;
    const char *message;
    bool scanner_created;
};

const step_failure k_step_failures[] = {
    {MDF_SET_LOGGER, "md_set_logger failed. ret = -6", false},
    {MDF_SCANNER_CREATE, "md_scanner_create failed. ret = -6", false},
    {MDF_LOAD_STRATEGY, "md_load_strategy failed. ret = -6", true},
    {MDF_LOAD_RULES, "md_read_rules failed. ret = -6", true},
    {MDF_SET_CALLBACK, "md_set_callback failed. ret = -6", true},
};

TEST_F(MemTrojans, AFailedStepAfterInitializeLogsItsResultAndTearsDown)
{
    for (const step_failure &f : k_step_failures) {
        SCOPED_TRACE(f.message);
        int32_t destroyed = script.calls[MDF_SCANNER_DESTROY];
        int32_t finalized = script.calls[MDF_FINALIZE];
        script.result[f.op] = MD_ERR_RULES;
        log.clear();
        EXPECT_EQ(mem_trojans_init(), MD_ERR_RULES);
        EXPECT_TRUE(log.has(f.message, 0));
        EXPECT_EQ(script.calls[MDF_SCANNER_DESTROY] - destroyed, f.scanner_created ? 1 : 0);
        EXPECT_EQ(script.calls[MDF_FINALIZE] - finalized, 1);
        EXPECT_EQ(g_md_scanner, nullptr);
        EXPECT_EQ(g_mt_cache_db.db, nullptr); /* teardown closed the filter */
        script.result[f.op] = 0;
    }
    EXPECT_EQ(script.stale_scanner_calls, 0);
}

TEST_F(MemTrojans, AFailedInitializeReturnsItsResultAndTearsNothingDown)
{
    script.result[MDF_INITIALIZE] = MD_ERR_FAILED;
    EXPECT_EQ(mem_trojans_init(), MD_ERR_FAILED);
    EXPECT_TRUE(log.has("md_initialize failed. ret = -1", 0));
    EXPECT_EQ(script.order_len, 1);
    EXPECT_EQ(script.calls[MDF_FINALIZE], 0);
}

TEST_F(MemTrojans, WithoutTheEngineLibraryInitFailsAndEveryScanTriesAgain)
{
    use_engine("");
    EXPECT_EQ(mem_trojans_init(), -100);
    int load = log.index("load libmdengine failed!!!");
    ASSERT_GE(load, 0);
    EXPECT_EQ(log.lines()[load].level, 0);
    EXPECT_GT(log.index("md_initialize failed. ret = -100"), load);
    EXPECT_EQ(kvo_md_loaded(), 0);

    process_info p = make_record(4242, 77, "victim --x", "/usr/bin/victim");
    for (int i = 1; i <= 2; i++) {
        log.clear();
        EXPECT_EQ(mem_trojans_scan(&p), 0);
        EXPECT_EQ(log.count("load libmdengine failed!!!", 0), 1) << "scan " << i;
    }
    /* Installed later, the library is found by the next scan. */
    use_engine("full");
    script.target_value = (void *)0x99;
    EXPECT_EQ(mem_trojans_scan(&p), 0);
    EXPECT_EQ(script.calls[MDF_GET_TARGET_PROCESS], 1);
    mem_trojans_deinit();
}

TEST_F(MemTrojans, AMissingEntryPointUnloadsTheLibraryAndForgetsEverythingFromIt)
{
    use_engine("no_load_rules");
    EXPECT_EQ(mem_trojans_init(), -100);
    int missing = log.index("load libmdengine symbol: md_load_rules failed");
    ASSERT_GE(missing, 0);
    EXPECT_EQ(log.lines()[missing].level, 0);
    EXPECT_GT(log.index("md_read_rules failed. ret = -100"), missing);
    /* The copy that created the scanner is gone, and so is the scanner: it
     * is neither destroyed through the unloaded copy nor kept. */
    EXPECT_EQ(script.loads, 1);
    EXPECT_EQ(script.unloads, 1);
    EXPECT_EQ(kvo_md_loaded(), 0);
    EXPECT_EQ(g_md_scanner, nullptr);
    EXPECT_EQ(script.calls[MDF_SCANNER_DESTROY], 0);
    EXPECT_EQ(script.calls[MDF_FINALIZE], 0);

    /* Another copy of the engine code now takes the address range the
     * unloaded one had, so an address kept from it would run that copy
     * (load 2) instead of failing silently into a fresh load at the same
     * place. */
    void *placeholder =
        dlopen(KVO_BINARY_DIR "/tests/fakes/mdengine/no_set_callback/mdengine.so", RTLD_NOW);
    ASSERT_NE(placeholder, nullptr);
    ASSERT_EQ(script.loads, 2);

    /* Every later call loads the library again and resolves afresh: the
     * target lookup runs in the new copy (load 3) and is given no handle of
     * the first. */
    process_info p = make_record(4242, 77, "victim", "/usr/bin/victim");
    EXPECT_EQ(mem_trojans_scan(&p), 0);
    EXPECT_EQ(script.loads, 3);
    EXPECT_EQ(script.calls[MDF_GET_TARGET_PROCESS], 1);
    EXPECT_EQ(script.call_load[MDF_GET_TARGET_PROCESS], 3);
    EXPECT_EQ(script.stale_scanner_calls, 0);
    /* md_initialize was resolved from the first copy: called again, it must
     * be resolved from the new one. */
    EXPECT_EQ(kvo_md_initialize(), 0);
    EXPECT_EQ(script.calls[MDF_INITIALIZE], 2);
    EXPECT_EQ(script.call_load[MDF_INITIALIZE], 3);
    kvo_md_forget_for_tests();
    dlclose(placeholder);
}

TEST_F(MemTrojans, ALaterMissingEntryPointAlsoForgetsTheSummaryOfTheUnloadedCopy)
{
    use_engine("no_set_callback");
    EXPECT_EQ(mem_trojans_init(), -100);
    EXPECT_TRUE(log.has("load libmdengine symbol: md_set_callback failed", 0));
    EXPECT_TRUE(log.has("md_set_callback failed. ret = -100", 0));
    EXPECT_EQ(script.unloads, 1);
    EXPECT_EQ(g_md_scanner, nullptr);

    /* A summary the engine handed out before the unload points into the
     * unloaded copy; once the binding unloads, it is emptied. */
    md_scanner_t s = nullptr;
    ASSERT_EQ(kvo_md_scanner_create(1, &s), 0);
    g_md_scanner = s;
    script_record(0, "R1", 9, 1);
    script.target_value = (void *)0x99;
    md_scan_target t = {};
    ASSERT_EQ(kvo_md_scan_process(s, &t), 0);
    ASSERT_EQ(kvo_md_get_detection_info(s, &g_detection_info), 0);
    ASSERT_EQ(g_detection_info.count, 1);
    EXPECT_EQ(kvo_md_set_callback(s, mem_trojans_callback, nullptr), -100);
    EXPECT_EQ(g_md_scanner, nullptr);
    EXPECT_EQ(g_detection_info.count, 0);
    EXPECT_EQ(g_detection_info.records, nullptr);
    EXPECT_EQ(g_detection_info.hits, nullptr);
}

TEST_F(MemTrojans, DeinitDestroysTheScannerFinalizesAndFreesTheCaptureTrees)
{
    ASSERT_EQ(mem_trojans_init(), 0);
    md_scanner_t s = g_md_scanner;
    ASSERT_NE(s, nullptr);
    mem_trojans_deinit();
    EXPECT_EQ(script.calls[MDF_SCANNER_DESTROY], 1);
    EXPECT_EQ(script.calls[MDF_FINALIZE], 1);
    EXPECT_EQ(script.stale_scanner_calls, 0);
    EXPECT_EQ(g_md_scanner, nullptr);
    EXPECT_EQ(g_mt_cache_db.db, nullptr);
    /* The build's capture plugin has _free_process_info. */
    EXPECT_FALSE(log.has("load cap process module failed"));
    EXPECT_FALSE(log.has("load cap_process symbol failed"));
    /* The engine library stays loaded. */
    EXPECT_EQ(kvo_md_loaded(), 1);
    EXPECT_EQ(script.unloads, 0);
}

TEST_F(MemTrojans, TeardownWithoutTheCapturePluginOrItsSymbolLogsAndGoesOn)
{
    ASSERT_EQ(mem_trojans_init(), 0);
    obx_set_module_dir((root + "/nowhere").c_str());
    mem_trojans_deinit();
    EXPECT_TRUE(log.has("load cap process module failed", 0));
    EXPECT_EQ(script.calls[MDF_FINALIZE], 1);

    /* A capture plugin without the symbol: the lookup fails and the module
     * is released; the next teardown tries again. */
    obx_set_module_dir(KVO_BINARY_DIR "/tests/fakes/cap_process");
    log.clear();
    mem_trojans_deinit();
    EXPECT_TRUE(log.has("load cap_process symbol failed", 0));
    obx_set_module_dir(KVO_BINARY_DIR "/bin");
    log.clear();
    mem_trojans_deinit();
    EXPECT_FALSE(log.has("load cap_process symbol failed"));
    EXPECT_FALSE(log.has("load cap process module failed"));
}

} // namespace
