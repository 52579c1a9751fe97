#include "pipeline_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <limits.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>

#include "common/host_facts.h"
#include "global_set.h"
#include "mem_trojans.h"
#include "host/obxbase.h"
#include "mem_scan_sqlite.h"
#include "platform/win32.h"
#include "white_list_rule.h"

extern char **environ;

/* sleep as found on PATH, links resolved: the file /proc/PID/exe names. */
static std::string resolved_program(const char *name)
{
    std::string found = test_find_program(name);
    char resolved[PATH_MAX];
    // When links cannot be resolved the path is returned as found; an empty result is caught later
    // by the assertion in SetUp.
    if (found.empty() || realpath(found.c_str(), resolved) == nullptr)
        return found;
    return resolved;
}

// Must stay above k_sleep_path: statics of one source file are initialised top to bottom, and the
// pointer refers to this string's buffer, so the string must not change afterwards.
static const std::string s_sleep_path = resolved_program("sleep");
const char *const k_sleep_path = s_sleep_path.c_str();

// The scan and upload functions get no context argument, so they reach the fixture through this
// pointer. It is set only between SetUp and TearDown.
static Pipeline *s_current;

uint64_t boot_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Whole seconds and the nanosecond rest are joined with the fraction cut off: 5 s and
    // 250900000 ns give 5250.
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static int32_t fake_capture(uint32_t pid, process_info *info, void *ctx)
{
    Pipeline *t = static_cast<Pipeline *>(ctx);
    // Noted before the lookup, so pids without a record are listed too.
    t->asked.push_back(pid);
    auto *records = &t->records;
    auto it = records->find(pid);
    if (it == records->end())
        return CAP_PROC_E_EXITED;
    *info = it->second;
    return CAP_PROC_OK;
}

static int scripted_pids(kvo_pid_entry *out, int max, void *ctx)
{
    Pipeline *t = static_cast<Pipeline *>(ctx);
    if (t->fail_snapshot)
        return -1;
    auto *pids = &t->pids;
    // The full count is returned even when it exceeds max, while only max entries are written: 5
    // pids with max 4 fill four slots and return 5.
    int n = (int)pids->size();
    for (int i = 0; i < n && i < max; i++) {
        memset(&out[i], 0, sizeof out[i]);
        out[i].pid = (*pids)[i];
        auto parent = t->parents.find((*pids)[i]);
        out[i].ppid = parent != t->parents.end() ? parent->second : 1;
        out[i].threads = 1;
        snprintf(out[i].name, sizeof out[i].name, "p%u", (*pids)[i]);
    }
    return n;
}

// Copies the record and both flags at the moment of the call, because the pipeline changes the
// flags back afterwards and a later check would see the wrong values. Without an entry,
// revalidation is taken as 0.
static api_call call_of(const process_info *info, const api_info *api)
{
    return api_call{info->pid, info->cmd_line, info->path, g_rescan_flag,
                    api != nullptr ? api->revalidation : 0, *info};
}

static int32_t scripted_scan(process_info *info)
{
    Pipeline *t = s_current;
    t->scans.push_back(call_of(info, &g_api_table.api[0]));
    if (t->scan_ms != 0)
        Sleep(t->scan_ms);
    auto f = t->scan_figures.find((uint32_t)info->pid);
    memset(&g_mt_scan.figures, 0, sizeof g_mt_scan.figures);
    if (f != t->scan_figures.end())
        g_mt_scan.figures = f->second;
    auto it = t->scan_result.find(info->pid);
    return it == t->scan_result.end() ? 0 : it->second;
}

static int32_t scripted_upload(process_info *info, api_info *api)
{
    Pipeline *t = s_current;
    // Recorded before the scripted result is returned, so a report that fails still counts as
    // made.
    t->reports.push_back(call_of(info, api));
    return t->report_result;
}

void Pipeline::SetUp()
{
    s_current = this;
    char tmpl[] = "/tmp/kvo_pipeline_XXXXXX";
    ASSERT_FALSE(s_sleep_path.empty()) << "no sleep program on PATH";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(root + "/var");
    obx_set_root(root.c_str());
    /* Every line reaches the capture; the terminal gets them only on request. */
    log.install(TEST_LOG_QUIET);
    /* Real children started now look two hours old on this clock: ages are
     * read on the boot clock, so it starts two hours past this host's. */
    kvo_clock_use_virtual(boot_now_ms() + 7200000, (int64_t)time(nullptr) + 7200, 0);
    kvo_pid_source_set(scripted_pids, this);

    obx_set_module_dir(KVO_BINARY_DIR "/tests/fakes/cap_process");
    void *cap = dll_open("kvo_cap_process.4.dll");
    ASSERT_NE(cap, nullptr) << "scripted capture plugin missing";
    auto set_handler = (cap_fake_set_handler_fn)dll_get_addr(cap, "cap_fake_set_handler");
    auto reset = (cap_fake_reset_fn)dll_get_addr(cap, "cap_fake_reset");
    ASSERT_NE(set_handler, nullptr);
    set_handler(fake_capture, this);
    reset();
    // These are process-wide and would otherwise carry over from the previous case.
    input_type = 0;
    g_rescan_flag = 0;
}

void Pipeline::TearDown()
{
    // Comes first, while the root, the clock and the log capture are still in place. GoogleTest
    // also calls TearDown after a failed assertion in SetUp, so this can run without a
    // start_pipeline before it.
    stop_pipeline();
    for (pid_t c : children) {
        kill(c, SIGKILL);
        // Reaps the child; until then its pid stays taken by a zombie.
        waitpid(c, nullptr, 0);
    }
    kvo_pid_source_set(nullptr, nullptr);
    log.remove();
    kvo_clock_use_real();
    std::filesystem::remove_all(root);
    s_current = nullptr;
}

void Pipeline::write_ini(const std::string &text)
{
    std::ofstream(root + "/config/mem_scan.ini", std::ios::binary) << text;
}

void Pipeline::write_default_ini(const std::string &extra)
{
    // The extra text follows the last key of the config section, so it can add keys there or open
    // a section of its own, as "[process_path]" does.
    write_ini("[config]\nsqlite_num=100000\nscan_max_time=30\nprocess_live_time=60\n"
              "rescan_max_time=1200\n" +
              extra);
}

int32_t Pipeline::start_pipeline()
{
    // An ini the test wrote earlier is kept; the default only fills the gap.
    if (!std::filesystem::exists(root + "/config/mem_scan.ini"))
        write_default_ini();
    int32_t rc = init_global_set();
    if (rc != 0)
        return rc;
    EXPECT_EQ(init_proc_cache(&scan_queue), 0);
    EXPECT_EQ(init_proc_cache(&rescan_queue), 0);
    EXPECT_EQ(start_transaction(&g_cache_db), 0);
    // Has to follow init_global_set, since it needs at least one entry in the API table.
    script_entry();
    return 0;
}

void Pipeline::script_entry()
{
    ASSERT_GE(g_api_table.api_num, 1);
    g_api_table.api[0].scan_api = scripted_scan;
    g_api_table.api[0].upload_api = scripted_upload;
}

void Pipeline::stop_pipeline()
{
    uninit_global_set();
    uninit_all_white_list();
}

uint32_t Pipeline::spawn_child(const std::string &arg)
{
    pid_t pid = 0;
    // The argument vector takes non-const pointers, hence a writable copy of the path. The child
    // sees the full path as argv[0], while the scripted records usually say just "sleep".
    std::string a0 = k_sleep_path;
    char *argv[] = {a0.data(), const_cast<char *>(arg.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid, k_sleep_path, nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
    return (uint32_t)pid;
}

process_info Pipeline::make_record(uint32_t pid, const std::string &cmd, const std::string &path)
{
    process_info r;
    // Fields not set below stay zero or empty, and texts too long for their field are cut by
    // snprintf.
    memset(&r, 0, sizeof r);
    r.pid = (int32_t)pid;
    r.ppid = 1;
    // Gives each pid its own nonzero guid: pid 100 gets 4096 + 100 = 4196.
    r.guid = 0x1000 + pid;
    snprintf(r.cmd_line, sizeof r.cmd_line, "%s", cmd.c_str());
    snprintf(r.path, sizeof r.path, "%s", path.c_str());
    snprintf(r.cur_path, sizeof r.cur_path, "/");
    snprintf(r.user_name, sizeof r.user_name, "root");
    return r;
}

int Pipeline::count_lines(const std::string &text, int level) const
{
    return log.count(text, level);
}

int Pipeline::count_prefix(const std::string &prefix) const { return log.count_prefix(prefix); }

// Reads the columns by position, so it must match the select in cache_rows: crc, result, creation
// time. Returning anything but 0 would make sqlite3_exec stop early.
static int row_cb(void *ctx, int n, char **v, char **names)
{
    auto *rows = static_cast<std::map<uint32_t, std::pair<int32_t, uint32_t>> *>(ctx);
    (*rows)[(uint32_t)strtoul(v[0], nullptr, 10)] = {(int32_t)strtol(v[1], nullptr, 10),
                                                     (uint32_t)strtoul(v[2], nullptr, 10)};
    return 0;
}

std::map<uint32_t, std::pair<int32_t, uint32_t>> Pipeline::cache_rows()
{
    std::map<uint32_t, std::pair<int32_t, uint32_t>> rows;
    // An empty map can therefore mean that no database is open as well as that no rows exist.
    if (g_cache_db.db == nullptr)
        return rows;
    sqlite3_exec(g_cache_db.db,
                 "select process_crc, scan_result, proc_create_time from mem_scan_cache;", row_cb,
                 &rows, nullptr);
    return rows;
}

void Pipeline::insert_row(uint32_t crc, const std::string &path, uint32_t modify_time,
                          uint32_t create_time, int32_t result, const std::string &cmd)
{
    // Values go in by position and must follow the table's column order. %Q adds the quotes and
    // doubles any quote inside the text, so paths and command lines may contain them.
    char *sql = sqlite3_mprintf("replace into mem_scan_cache values (%u, %Q, %u, %u, %d, %Q, '');",
                                crc, path.c_str(), modify_time, create_time, result, cmd.c_str());
    ASSERT_EQ(sqlite3_exec(g_cache_db.db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_free(sql);
}

void Pipeline::write_file(const std::string &rel, const std::string &bytes)
{
    // Creates the directories in rel first, because opening the stream would not.
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary) << bytes;
}
