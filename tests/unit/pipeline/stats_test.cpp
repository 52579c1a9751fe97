/* The scanner's figures: a walk counted by reason and closed with its
 * summary line, scans outside a walk, counters kept across a stop and a
 * start, a walk cut short by a stop, the metrics text in the textfile
 * collector's format and the two files written whole. */
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <map>
#include <set>
#include <regex>
#include <sstream>

#include "common/tmp_dir.h"
#include "config.h"
#include "pipeline_fixture.h"
#include "scan_stats.h"

namespace {

/* Pids no process can have: the capture plugin knows only what a test
 * gives it. */
const uint32_t k_gone_base = test_pid_above_max();

class Stats : public Pipeline {
protected:
    void SetUp() override
    {
        Pipeline::SetUp();
        memset(&g_scan_stats, 0, sizeof g_scan_stats);
        g_settings.metrics_file[0] = '\0';
        ASSERT_EQ(start_pipeline(), 0);
        stats_worker_started(1);
    }
    void TearDown() override
    {
        g_settings.metrics_file[0] = '\0';
        Pipeline::TearDown();
    }
    /* The main loop's part of a walk: steps of the snapshot, scan passes
     * and the end check, until the walk has ended. */
    void run_walk()
    {
        create_proc_snapshot();
        for (int pass = 0; pass < 100 && (g_scan_stats.walk_open || pass == 0); pass++) {
            if (fifo_saved_element(scan_queue.scan_cache) > 0)
                scan_once(&scan_queue);
            else if (g_proc_snapshot != NULL)
                enum_process(&g_proc_snapshot);
            stats_walk_check_end(g_proc_snapshot != NULL, fifo_saved_element(scan_queue.scan_cache));
        }
        ASSERT_FALSE(g_scan_stats.walk_open);
    }
};

TEST_F(Stats, AWalkIsCountedByReasonAndEndsWithItsSummaryLine)
{
    uint32_t found = spawn_child("401");
    uint32_t broken = spawn_child("402");
    add_record(make_record(found, "sleep 401", k_sleep_path));
    add_record(make_record(broken, "sleep 402", k_sleep_path));
    add_record(make_record(k_gone_base + 1, "", k_sleep_path)); /* no command line */
    pids = {found, k_gone_base, k_gone_base + 1, broken};       /* k_gone_base: no record */
    scan_result[(int32_t)found] = 1;
    scan_result[(int32_t)broken] = -1;
    /* The engine's windows: of 40, 3 kept from libyara, 30 unchanged since
     * the walk before, 5 of the 7 left matched with only the ungated rules;
     * the broken scan read 2, both matched with every rule. */
    md_scan_stats k = {};
    k.windows_scanned = 40;
    k.windows_prefiltered = 3;
    k.windows_reused = 30;
    k.windows_ungated = 5;
    scan_figures[found] = k;
    k = {};
    k.windows_scanned = 2;
    scan_figures[broken] = k;

    run_walk();
    const walk_figures &w = g_scan_stats.last;
    ASSERT_TRUE(g_scan_stats.has_last);
    EXPECT_TRUE(w.finished);
    EXPECT_EQ(w.counts.listed, 4u);
    EXPECT_EQ(w.counts.skipped[SKIP_NO_RECORD], 1u);
    EXPECT_EQ(w.counts.skipped[SKIP_NO_CMDLINE], 1u);
    EXPECT_EQ(w.counts.queued, 2u);
    EXPECT_EQ(w.counts.scanned, 2u);
    EXPECT_EQ(w.counts.detected, 1u);
    EXPECT_EQ(w.counts.failed, 1u);
    EXPECT_EQ(w.counts.windows, 42u);
    EXPECT_EQ(w.counts.windows_libyara, 9u);
    EXPECT_EQ(w.counts.windows_ungated, 5u);
    EXPECT_EQ(g_scan_stats.walks, 1u);
    EXPECT_EQ(memcmp(&g_scan_stats.life, &w.counts, sizeof w.counts), 0);
    EXPECT_TRUE(log.contains("detection: pid " + std::to_string(found) + " path " + k_sleep_path +
                             " rules : reported", OBX_LOG_WARN));
    EXPECT_EQ(g_scan_stats.detection.pid, (int32_t)found);
    std::string summary = "walk done in " + std::to_string(w.duration_ms) +
                          " ms: listed 4, skipped 2 (no record 1, no command line 1, white list 0, "
                          "too young 0, not executable 0, in scan cache 0), queued 2, scanned 2, "
                          "failed 1, detected 1, suppressed 0; windows 42, to libyara 9 (5 with only "
                          "the ungated rules); next walk not scheduled";
    EXPECT_TRUE(log.has(summary, OBX_LOG_INFO)) << summary;

    /* A scan the operator asked for counts since the start, not into the
     * last walk. */
    scan_single_process((int32_t)found);
    EXPECT_EQ(g_scan_stats.life.scanned, 3u);
    EXPECT_EQ(g_scan_stats.last.counts.scanned, 2u);

    /* A second walk: it has counts of its own, the lifetime ones add up,
     * and a stop and start of the worker keeps them. */
    scan_result[(int32_t)found] = 0;
    run_walk();
    EXPECT_EQ(g_scan_stats.last.counts.scanned, 2u);
    EXPECT_EQ(g_scan_stats.last.counts.detected, 0u);
    stats_worker_stopped();
    stats_worker_started(1);
    EXPECT_EQ(g_scan_stats.starts, 2u);
    EXPECT_EQ(g_scan_stats.walks, 2u);
    EXPECT_EQ(g_scan_stats.life.scanned, 5u);
    EXPECT_EQ(g_scan_stats.life.detected, 2u); /* the walk's and the asked scan's */
    EXPECT_EQ(g_scan_stats.life.listed, 8u);
    EXPECT_TRUE(g_scan_stats.has_detection);
}

TEST_F(Stats, AStopCutsTheWalkUnderWayShort)
{
    uint32_t c = spawn_child("403");
    add_record(make_record(c, "sleep 403", k_sleep_path));
    pids = {c, k_gone_base};
    create_proc_snapshot();
    enum_process(&g_proc_snapshot);
    stats_walk_check_end(g_proc_snapshot != NULL, fifo_saved_element(scan_queue.scan_cache));
    ASSERT_TRUE(g_scan_stats.walk_open);
    stats_worker_stopped();
    EXPECT_FALSE(g_scan_stats.walk_open);
    EXPECT_FALSE(g_scan_stats.last.finished);
    EXPECT_EQ(g_scan_stats.walks, 1u);
    EXPECT_TRUE(log.contains("walk cut short by a stop in "));
    EXPECT_FALSE(g_scan_stats.running);
}

/* Every sample follows its metric's HELP and TYPE, counters end in _total,
 * and values and labels are the record's. */
TEST_F(Stats, MetricsTextIsInTheTextfileCollectorsFormat)
{
    scan_stats st;
    memset(&st, 0, sizeof st);
    st.running = 1;
    st.starts = 3;
    st.walks = 7;
    st.life.listed = 5000000000ull;
    st.life.skipped[SKIP_WHITE_LIST] = 4;
    st.life.detected = 2;
    st.life.windows = 100;
    st.life.windows_libyara = 10;
    st.life.windows_ungated = 4;
    st.has_last = 1;
    st.last.end_wall = 1798946556;
    st.last.duration_ms = 1500;
    st.last.counts.scanned = 9;
    st.next_walk_wall = 1798946676;
    st.rules.loaded = 1;
    st.rules.count = 43;
    char text[16384];
    int len = stats_metrics_text(&st, text, sizeof text);
    ASSERT_GT(len, 0);
    ASSERT_EQ((size_t)len, strlen(text));
    ASSERT_EQ(text[len - 1], '\n');

    std::map<std::string, std::string> type;
    std::map<std::string, double> value;
    std::set<std::string> helped;
    std::istringstream lines(text);
    std::regex sample(R"(^([a-z_]+)(\{[a-z_]+="[^"]*"\})? (\S+)$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.rfind("# HELP ", 0) == 0) {
            helped.insert(line.substr(7, line.find(' ', 7) - 7));
        } else if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream f(line.substr(7));
            std::string name, kind;
            f >> name >> kind;
            EXPECT_TRUE(kind == "counter" || kind == "gauge") << line;
            EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << line;
            EXPECT_EQ(kind == "counter", name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0)
                << line;
            type[name] = kind;
        } else {
            ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
            EXPECT_TRUE(type.count(m[1])) << "no TYPE before " << line;
            value[m[1].str() + m[2].str()] = std::stod(m[3]);
        }
    }
    EXPECT_EQ(value["kvo_mem_scan_up"], 1);
    EXPECT_EQ(value["kvo_mem_scan_walks_total"], 7);
    EXPECT_EQ(value["kvo_mem_scan_processes_listed_total"], 5000000000.0);
    EXPECT_EQ(value["kvo_mem_scan_processes_skipped_total{reason=\"white_list\"}"], 4);
    EXPECT_EQ(value["kvo_mem_scan_processes_skipped_total{reason=\"scan_cache\"}"], 0);
    EXPECT_EQ(value["kvo_mem_scan_detections_total"], 2);
    EXPECT_EQ(value["kvo_mem_scan_windows_total{matched_with=\"every_rule\"}"], 6);
    EXPECT_EQ(value["kvo_mem_scan_windows_total{matched_with=\"ungated_rules\"}"], 4);
    EXPECT_EQ(value["kvo_mem_scan_windows_total{matched_with=\"none\"}"], 90);
    EXPECT_EQ(value["kvo_mem_scan_last_walk_duration_seconds"], 1.5);
    EXPECT_EQ(value["kvo_mem_scan_last_walk_processes{stage=\"scanned\"}"], 9);
    EXPECT_EQ(value["kvo_mem_scan_next_walk_timestamp_seconds"], 1798946676);
    EXPECT_EQ(value["kvo_mem_scan_rules_loaded"], 43);
    EXPECT_EQ(type["kvo_mem_scan_detections_total"], "counter");
    EXPECT_EQ(type["kvo_mem_scan_up"], "gauge");
    /* No detection yet: no timestamp of one. */
    EXPECT_EQ(value.count("kvo_mem_scan_last_detection_timestamp_seconds"), 0u);

    /* Stopped: up 0 and no next walk. */
    st.running = 0;
    ASSERT_GT(stats_metrics_text(&st, text, sizeof text), 0);
    EXPECT_NE(strstr(text, "\nkvo_mem_scan_up 0\n"), nullptr);
    EXPECT_EQ(strstr(text, "kvo_mem_scan_next_walk_timestamp_seconds"), nullptr);

    /* A buffer too small is said, not cut into half a file. */
    EXPECT_EQ(stats_metrics_text(&st, text, 200), -1);
}

/* The state file and the metrics file are replaced whole; a link planted
 * at the metrics file is refused, said once, and the status carries why
 * until a write succeeds again. */
TEST_F(Stats, TheFilesAreWrittenAndAPlantedLinkIsRefusedOnce)
{
    std::string state = root + "/var/data/mem_scan_state.json";
    std::string prom = root + "/var/metrics/kvo_mem_scan.prom";
    ASSERT_TRUE(std::filesystem::exists(state));
    ASSERT_TRUE(std::filesystem::exists(prom));
    struct stat st;
    ASSERT_EQ(stat(prom.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = read_file(state);
    ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line";
    cJSON *o = cJSON_Parse(text.c_str());
    ASSERT_NE(o, nullptr) << text;
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(o, "running")));
    EXPECT_EQ(cJSON_GetObjectItem(o, "starts")->valuedouble, 1);
    EXPECT_STREQ(cJSON_GetObjectItem(o, "metrics_file")->valuestring, prom.c_str());
    cJSON_Delete(o);

    tmp_dir elsewhere("kvo_stats");
    std::string victim = elsewhere.write("victim", "keep\n");
    std::string target = elsewhere / "kvo.prom";
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    snprintf(g_settings.metrics_file, sizeof g_settings.metrics_file, "%s", target.c_str());
    stats_write_files();
    stats_write_files();
    EXPECT_EQ(read_file(victim), "keep\n");
    EXPECT_EQ(log.count_containing("metrics file " + target + " not written: refused: it is a "
                                   "symbolic link, not a regular file",
                                   OBX_LOG_WARN),
              1);
    EXPECT_STREQ(g_scan_stats.metrics_error, "refused: it is a symbolic link, not a regular file");
    char *json = stats_state_json(&g_scan_stats, 0);
    ASSERT_NE(json, nullptr);
    EXPECT_NE(strstr(json, "\"metrics_error\":\"refused: it is a symbolic link"), nullptr) << json;
    free(json);

    ASSERT_EQ(unlink(target.c_str()), 0);
    stats_write_files();
    EXPECT_EQ(g_scan_stats.metrics_error[0], '\0');
    EXPECT_TRUE(log.contains("metrics file " + target + " written again"));
    EXPECT_NE(read_file(target).find("# TYPE kvo_mem_scan_up gauge\n"), std::string::npos);

    /* A directory gets the file inside it. */
    char path[STATS_PATH_LEN];
    stats_metrics_path(elsewhere.path.c_str(), path, sizeof path);
    EXPECT_EQ(std::string(path), elsewhere.path + "/kvo_mem_scan.prom");
    stats_metrics_path("", path, sizeof path);
    EXPECT_EQ(std::string(path), prom);
}

} // namespace
