/* CPU cost of the scan pipeline on this machine.
 *
 *   walk:      one full walk of the running processes through the real
 *              capture plugin (get_process_info) and filter_process, per
 *              process listed (kernel threads included: the capture plugin
 *              refuses them early) and per process it captured. The 100 ms pauses of the walk are not part of it:
 *              the virtual clock (started at the real time) makes them free.
 *              The first walk after start also hashes every executable once
 *              (the capture plugin then keeps the digests), so it is reported
 *              on its own.
 *   scan_once: one scan pass over a batch of four queued processes against a
 *              scan cache holding 100000 rows: file status, creation times,
 *              CRCs, the batch query, four scans through the table (the
 *              stand-in scanner finds nothing) and four inserts.
 *
 * CPU time is the benchmark thread's own (CLOCK_THREAD_CPUTIME_ID). */
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "global_set.h"
#include "mem_scan_impl.h"
#include "mem_scan_sqlite.h"

extern char **environ;

namespace {

std::string g_root;
std::vector<pid_t> g_children;
long g_captured;

double thread_cpu_s()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void setup_root()
{
    char tmpl[] = "/tmp/kvo_bench_pipeline_XXXXXX";
    g_root = mkdtemp(tmpl);
    for (const char *d : {"/bin", "/config", "/var"})
        std::filesystem::create_directories(g_root + d);
    std::ofstream(g_root + "/config/mem_scan.ini")
        << "[config]\nsqlite_num=100000\nscan_max_time=30\nprocess_live_time=60\n"
           "rescan_max_time=1200\n";
    obx_set_root(g_root.c_str());
    obx_set_module_dir(KVO_BINARY_DIR "/bin"); /* the real capture plugin */
    obx_log_set_level(-1);
    /* Real time, but sleeps cost nothing. */
    int64_t now = (int64_t)time(nullptr);
    kvo_clock_use_virtual(kvo_uptime_ms(), now, kvo_tz_offset(now));
}

/* One walk over a fresh snapshot; returns the number of processes. */
int walk_once(int *accepted)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry;
    memset(&entry, 0, sizeof entry);
    entry.dwSize = 568;
    process_info rec;
    int n = 0;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
        n++;
        Sleep(100); /* as the walk does; free on the virtual clock */
        if (get_process_info(entry.th32ProcessID, &rec) != 0)
            continue;
        g_captured++;
        if (filter_process(&rec) == 0)
            ++*accepted;
    }
    CloseHandle(snap);
    return n;
}

void BM_walk(benchmark::State &state)
{
    double cpu = 0;
    long procs = 0;
    int accepted = 0;
    g_captured = 0;
    for (auto _ : state) {
        double t0 = thread_cpu_s();
        procs += walk_once(&accepted);
        cpu += thread_cpu_s() - t0;
    }
    state.counters["processes"] = (double)procs / (double)state.iterations();
    state.counters["captured"] = (double)g_captured / (double)state.iterations();
    state.counters["accepted"] = (double)accepted / (double)state.iterations();
    state.counters["cpu_us_per_captured"] = g_captured ? cpu * 1e6 / (double)g_captured : 0;
    state.counters["cpu_us_per_process"] = procs ? cpu * 1e6 / (double)procs : 0;
}
BENCHMARK(BM_walk)->Unit(benchmark::kMillisecond)->MinTime(2.0);

pid_t spawn_sleep(const std::string &arg)
{
    pid_t pid = 0;
    std::string a0 = "/usr/bin/sleep";
    char *argv[] = {a0.data(), const_cast<char *>(arg.c_str()), nullptr};
    posix_spawn(&pid, a0.c_str(), nullptr, nullptr, argv, environ);
    g_children.push_back(pid);
    return pid;
}

void fill_cache(int rows)
{
    std::mt19937 gen(20261222);
    mem_scan_record rec;
    for (int i = 0; i < rows; i++) {
        memset(&rec, 0, sizeof rec);
        rec.process_crc = (uint32_t)gen();
        snprintf(rec.process_path, sizeof rec.process_path, "/usr/lib/app%d/bin/server", i % 500);
        snprintf(rec.cmdline, sizeof rec.cmdline, "/usr/lib/app%d/bin/server --worker %d", i % 500,
                 i);
        rec.modify_time = 1700000000u + (uint32_t)(i % 1000);
        rec.proc_create_time = 1790000000u + (uint32_t)i;
        step_stmt(STMT_INSERT_RECORD, &rec);
        g_cache_db.record_num = 0; /* keep the size limit from emptying it while filling */
    }
    commit_transaction(nullptr);
    select_cache_count(&g_cache_db);
}

void BM_scan_once_batch(benchmark::State &state)
{
    static bool ready = false;
    static std::vector<process_info> batch;
    if (!ready) {
        init_global_set();
        init_proc_cache(&scan_queue);
        init_proc_cache(&rescan_queue);
        start_transaction(&g_cache_db);
        fill_cache(100000);
        for (int i = 0; i < 4; i++) {
            pid_t c = spawn_sleep(std::to_string(3600 + i));
            process_info r;
            memset(&r, 0, sizeof r);
            r.pid = c;
            snprintf(r.path, sizeof r.path, "/usr/bin/sleep");
            snprintf(r.cmd_line, sizeof r.cmd_line, "/usr/bin/sleep %d", 3600 + i);
            batch.push_back(r);
        }
        ready = true;
    }
    double cpu = 0;
    long n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const process_info &r : batch)
            add_proc_to_cache(&scan_queue, &r);
        if (++n % 16 == 0)
            commit_transaction(nullptr); /* the 10-second timer's work, not timed */
        /* Hold the row count below the limit: the bench measures a pass,
         * not the emptying of a full cache. */
        g_cache_db.record_num = 0;
        state.ResumeTiming();
        double t0 = thread_cpu_s();
        scan_once(&scan_queue);
        cpu += thread_cpu_s() - t0;
    }
    state.counters["rows"] = 100000;
    state.counters["cpu_us_per_batch"] = cpu * 1e6 / (double)state.iterations();
    state.counters["cpu_us_per_process"] = cpu * 1e6 / (double)state.iterations() / 4.0;
}
BENCHMARK(BM_scan_once_batch)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    setup_root();
    load_config();
    /* The first walk: the capture plugin hashes every executable once. */
    int accepted = 0;
    double t0 = thread_cpu_s();
    int procs = walk_once(&accepted);
    double cpu = thread_cpu_s() - t0;
    printf("first walk: %d processes, %ld captured, %d accepted, %.1f us CPU per process (%.1f ms in all)\n",
           procs, g_captured, accepted, procs ? cpu * 1e6 / procs : 0.0, cpu * 1e3);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    uninit_global_set();
    for (pid_t c : g_children) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
    }
    std::filesystem::remove_all(g_root);
    return 0;
}
