/* The window table on Windows: not built yet (its keyed digest is
 * libcrypto's SipHash, and libcrypto is not in the Windows build), so no
 * table is ever made and every window is matched at every scan, as on Linux
 * when no key can be had. */
#include "md_internal.h"

#include <atomic>

md_digest_table *md_digest_create(void)
{
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        MD_LOG(MD_LOG_INFO, "the window table is not built on Windows; every window is matched at every scan");
    return nullptr;
}

void md_digest_destroy(md_digest_table *t)
{
}

md_proc_windows *md_digest_begin(md_digest_table *t, uint32_t pid, uint64_t starttime, uint64_t rules_generation,
                                 uint32_t fast_mode)
{
    return nullptr;
}

void md_digest_window(md_digest_table *t, uint64_t address, uint64_t len, uint64_t owned,
                      const std::vector<md_span> &spans, const uint8_t *buf, md_digest *out)
{
    out->v[0] = out->v[1] = 0;
}

bool md_digest_find(const md_proc_windows *p, uint64_t address, const md_digest &d, std::vector<uint32_t> *owned,
                    std::vector<uint32_t> *unlocated)
{
    return false;
}

void md_digest_keep(md_proc_windows *p, uint64_t address, const md_digest &d, const std::vector<uint32_t> &owned,
                    const std::vector<uint32_t> &unlocated)
{
}

void md_digest_end(md_digest_table *t, md_proc_windows *p, uint32_t pid, bool complete, uint64_t cap_bytes)
{
}

void md_digest_counts(const md_digest_table *t, uint32_t *processes, uint64_t *windows, uint64_t *bytes)
{
    *processes = 0;
    *windows = *bytes = 0;
}
