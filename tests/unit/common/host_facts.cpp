/*
 * Reads the pid limit from /proc and searches PATH by hand, so tests can pick an unused pid and
 * locate programs. Failures come back as 0 or an empty string, not as errors.
 */
#include "common/host_facts.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/* The kernel refuses a pid_max above this (PID_MAX_LIMIT on 64-bit). */
static const uint32_t k_kernel_pid_ceiling = 4194304;

uint32_t test_pid_max(void)
{
    FILE *f = fopen("/proc/sys/kernel/pid_max", "r");
    if (f == nullptr)
        return 0;
    unsigned long v = 0;
    int got = fscanf(f, "%lu", &v);
    fclose(f);
    // Zero and values beyond 32 bits count as unreadable, so the cast cannot truncate.
    return got == 1 && v > 0 && v <= 0xffffffffu ? (uint32_t)v : 0;
}

uint32_t test_pid_above_max(void)
{
    uint32_t max = test_pid_max();
    return max != 0 ? max : k_kernel_pid_ceiling;
}

std::string test_find_program(const char *name)
{
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The <= admits a trailing empty entry: "/bin:" has size 5, and start 5 still yields "",
    // searched as the current directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}
