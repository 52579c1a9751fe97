/* kvo_bench_plugin_scan ROOT PID: the memory-trojan scanner of the plugin,
 * initialised from ROOT (bin/mdengine.so, config/) as the agent does it, scans
 * PID once through mem_trojans_scan. Prints the time of the scan call alone
 * ("scan_s") and its result; the process as a whole is timed by compare.sh,
 * as kvo-scan is. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "host/obxbase.h"
#include "mem_trojans.h"

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROOT PID\n", argv[0]);
        return 2;
    }
    obx_set_root(argv[1]);
    obx_log_set_level(1);
    process_info rec;
    memset(&rec, 0, sizeof rec);
    rec.pid = atoi(argv[2]);
    rec.guid = 0x4242000000000000ull + (uint64_t)rec.pid;
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", rec.pid);
    ssize_t n = readlink(link, rec.path, sizeof rec.path - 1);
    if (n > 0)
        rec.path[n] = 0;
    snprintf(rec.cmd_line, sizeof rec.cmd_line, "bench victim %d", rec.pid);
    if (mem_trojans_init() != 0) {
        fprintf(stderr, "mem_trojans_init failed\n");
        return 2;
    }
    double t0 = now_s();
    int32_t rc = mem_trojans_scan(&rec);
    double t1 = now_s();
    printf("scan_s %.3f result %d scan_interval_time %u\n", t1 - t0, rc, scan_interval_time);
    mem_trojans_deinit();
    return 0;
}
