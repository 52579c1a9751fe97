/* Target values: what md_get_target_process hands out and md_scan_process
 * takes back. They pack the pid and its start time, so a reused pid
 * differs. */
#include "md_internal.h"

/* pid in the low 22 bits (the kernel's pid limit), start time above. */
static const int MD_PID_BITS = 22;

void *md_target_encode(uint32_t pid, uint64_t starttime)
{
    if (pid == 0 || pid >= (1u << MD_PID_BITS) || starttime >= (1ull << (64 - MD_PID_BITS)))
        return nullptr;
    return (void *)(uintptr_t)((starttime << MD_PID_BITS) | pid);
}

int md_target_decode(const void *value, uint32_t *pid, uint64_t *starttime)
{
    uint64_t v = (uint64_t)(uintptr_t)value;
    *pid = (uint32_t)(v & ((1u << MD_PID_BITS) - 1));
    *starttime = v >> MD_PID_BITS;
    return *pid != 0 ? 0 : -1;
}
