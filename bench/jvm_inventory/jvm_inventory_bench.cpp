/* The JVM class inventory's cost on one running JVM: md_jvm_read_inventory
 * run again and again on the pid given, with the CPU time of the reading
 * thread (user and system), the wall time and the bytes copied from the
 * target per read.
 *
 *   kvo_bench_jvm_inventory PID [RUNS]      (root, or CAP_SYS_PTRACE)
 *
 * Prints one line per read and a last JSON line with the medians. */
#include "jvm/md_jvm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

static double now(clockid_t c)
{
    timespec ts;
    clock_gettime(c, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s PID [RUNS]\n", argv[0]);
        return 2;
    }
    uint32_t pid = (uint32_t)strtoul(argv[1], nullptr, 10);
    int runs = argc > 2 ? atoi(argv[2]) : 21;
    std::vector<double> cpu, wall;
    md_jvm_inventory inv;
    for (int i = 0; i < runs; i++) {
        std::string error;
        double c0 = now(CLOCK_THREAD_CPUTIME_ID), w0 = now(CLOCK_MONOTONIC);
        int32_t rc = md_jvm_read_inventory(pid, &inv, &error);
        double c1 = now(CLOCK_THREAD_CPUTIME_ID), w1 = now(CLOCK_MONOTONIC);
        if (rc != MD_JVM_OK) {
            fprintf(stderr, "read %d: code %d: %s\n", i, rc, error.c_str());
            return 1;
        }
        cpu.push_back(c1 - c0);
        wall.push_back(w1 - w0);
        printf("read %d: %.2f ms CPU, %.2f ms wall, %llu bytes, %zu classes, %u loaders\n", i, c1 - c0, w1 - w0,
               (unsigned long long)inv.bytes_read, inv.classes.size(), inv.loaders);
    }
    printf("{\"release\": \"%s\", \"classes\": %zu, \"loaders\": %u, \"bytes_read\": %llu, \"cpu_ms_median\": %.2f, "
           "\"cpu_ms_first\": %.2f, \"cpu_ms_max\": %.2f, \"wall_ms_median\": %.2f, \"runs\": %d}\n",
           inv.vm_release.c_str(), inv.classes.size(), inv.loaders, (unsigned long long)inv.bytes_read, median(cpu),
           cpu[0], *std::max_element(cpu.begin(), cpu.end()), median(wall), runs);
    return 0;
}
