/* Shared fixture of the scan-pipeline tests: a temporary installation root
 * with its own mem_scan.ini and scan cache, the virtual clock, a log capture,
 * the scripted capture plugin, a scripted pid source, scripted scan and
 * report functions in the MEMTROJANS entry, and real child processes where a
 * test needs a readable creation time. */
#ifndef KVO_TESTS_PIPELINE_FIXTURE_H
#define KVO_TESTS_PIPELINE_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../../fakes/cap_process_fake/cap_process_fake.h"
#include "common/host_facts.h"
#include "common/log_capture.h"
#include "engine/mdengine.h"
#include "mem_scan_impl.h"

/* What a scripted scan or report function saw. */
struct api_call {
    int32_t pid;
    std::string cmd_line;
    std::string path;
    int32_t rescan_flag;   /* g_rescan_flag during the call */
    int32_t revalidation;  /* entry's revalidation during the call */
    process_info rec;      /* the whole record handed over */
};

class Pipeline : public ::testing::Test {
public:
    std::string root;
    test_log log; /* every line of the case */
    std::vector<pid_t> children;

    /* The capture plugin's answers by pid; a pid not listed has exited. */
    std::map<uint32_t, process_info> records;
    /* Pids the scripted snapshot presents, in order; fail_snapshot makes
     * taking a snapshot fail. */
    std::vector<uint32_t> pids;
    bool fail_snapshot = false;
    /* Parent pid by pid in the scripted snapshot; a pid not listed has 1. */
    std::map<uint32_t, uint32_t> parents;
    /* Pids the capture plugin was asked about, in order. */
    std::vector<uint32_t> asked;

    /* Scripted scan: result by pid (default 0), and a duration in ms that
     * the scan takes on the virtual clock. */
    std::map<int32_t, int32_t> scan_result;
    /* The engine's figures the scripted scan of a pid leaves (none: zero). */
    std::map<uint32_t, md_scan_stats> scan_figures;
    uint32_t scan_ms = 0;
    std::vector<api_call> scans;
    std::vector<api_call> reports;
    int32_t report_result = 0;

    void SetUp() override;
    void TearDown() override;

    /* mem_scan.ini under the root; config_text goes into section "config". */
    void write_ini(const std::string &text);
    /* Default: short live time, generous budgets. */
    void write_default_ini(const std::string &extra = "");
    /* init_global_set with the scripted functions put into the MEMTROJANS
     * entry, and the two queues. */
    int32_t start_pipeline();
    void stop_pipeline();
    void script_entry();

    /* A real child process ("sleep" with an argument) and its pid. */
    uint32_t spawn_child(const std::string &arg);
    /* A record for pid as the capture plugin would give it. */
    process_info make_record(uint32_t pid, const std::string &cmd, const std::string &path);
    /* Registers a record with the scripted capture plugin. */
    void add_record(const process_info &rec) { records[(uint32_t)rec.pid] = rec; }

    /* Log queries. */
    int count_lines(const std::string &text, int level = -1) const;
    bool has_line(const std::string &text, int level = -1) const
    {
        return count_lines(text, level) > 0;
    }
    /* Lines that begin with prefix. */
    int count_prefix(const std::string &prefix) const;

    /* Rows of the scan cache: process_crc -> (scan_result, proc_create_time). */
    std::map<uint32_t, std::pair<int32_t, uint32_t>> cache_rows();
    void insert_row(uint32_t crc, const std::string &path, uint32_t modify_time,
                    uint32_t create_time, int32_t result, const std::string &cmd);

    std::string file_in_root(const std::string &rel) const { return root + "/" + rel; }
    void write_file(const std::string &rel, const std::string &bytes);
};

/* This host's boot clock now, in ms: where virtual clocks start, since
 * process ages are read on it. */
uint64_t boot_now_ms();

/* The sleep program, an ELF executable every test host has: found once on
 * PATH (test_find_program), links resolved. */
extern const char *const k_sleep_path;

#endif
