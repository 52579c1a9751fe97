/* The scanner's settings loaders on any settings text: the input is written
 * as mem_scan.ini and mem_trojans_conf.ini of a private installation root,
 * then the scan settings, the white list and the memory-trojan settings are
 * loaded from it as a worker start loads them. Whatever the text, every
 * value in force must lie in the range its reader promises. */
#include <sys/stat.h>

#include <string>

#include "config.h"
#include "fuzz_common.h"
#include "host/obxbase.h"
#include "mem_trojans.h"
#include "white_list_rule.h"

static std::string s_scan_ini, s_trojans_ini;

void fuzz_setup(void)
{
    std::string root = fuzz_temp_dir();
    std::string config = root + "/config";
    mkdir((root + "/bin").c_str(), 0700);
    mkdir(config.c_str(), 0700);
    obx_set_root(root.c_str());
    s_scan_ini = config + "/mem_scan.ini";
    s_trojans_ini = config + "/mem_trojans_conf.ini";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > OBX_INI_MAX_BYTES)
        return 0;
    FUZZ_CHECK(fuzz_write_file(s_scan_ini, data, size) == 0);
    FUZZ_CHECK(fuzz_write_file(s_trojans_ini, data, size) == 0);

    load_config();
    const mem_scan_settings &s = g_settings;
    FUZZ_CHECK((int32_t)s.scan_max_time > 0 && s.scan_max_time <= 30);
    FUZZ_CHECK((int32_t)s.sqlite_num > 0 && s.sqlite_num <= 100000);
    FUZZ_CHECK((int32_t)s.process_live_time > 0);
    FUZZ_CHECK(s.walk_pid_count >= 0 && s.walk_pid_count <= WALK_PID_TREE_MAX);
    for (int32_t i = 0; i < s.walk_pid_count; i++)
        FUZZ_CHECK(s.walk_pids[i] >= 1 && s.walk_pids[i] <= (1u << 22));
    char pids[WALK_PID_TREE_TEXT];
    format_walk_pid_tree(&s, pids, sizeof pids);

    init_white_list();
    FUZZ_CHECK(g_white_list.rule_num >= 0 && g_white_list.rule_num <= WHITE_LIST_MAX_RULES);
    uninit_all_white_list();
    FUZZ_CHECK(g_white_list.rule_num == 0);

    mem_trojans_load_config();
    FUZZ_CHECK(scan_interval_time <= 10000);
    FUZZ_CHECK(score_upload_threshold >= 1 && score_upload_threshold <= 11);
    FUZZ_CHECK(dump_max_size >= 100u * 1024 * 1024 && dump_max_size <= 3072u * 1024 * 1024);
    return 0;
}
