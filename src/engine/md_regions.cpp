/* Which mappings of a process are read, and how.
 *
 * Never read: mappings without read permission (PROT_NONE reservations among
 * them), the kernel's [vvar], [vsyscall], [vdso] and the like, device memory
 * (/dev/ files other than /dev/zero and /dev/shm, driver-backed anon_inode:
 * mappings, VmFlags io/pf), mappings larger than max_region_mib (sparse
 * reservations such as sanitizer shadows) and mappings with nothing resident
 * or swapped. Anonymous memory (heap, stacks, JIT code, memfd, shared memory,
 * mappings of deleted files) is read page by page where pages are present or
 * swapped. Regular file mappings follow file_mappings: "modified" reads only
 * their private copied-on-write pages, "all" every present page, "none" none.
 *
 * Mappings come from /proc/PID/maps, without sizes: whether a mapping has
 * anything to read is asked of the page map, which stops at the first page
 * that would be read, so the same mappings are chosen as from smaps' sizes
 * at a fraction of smaps' cost. */
#include "md_internal.h"

#include <cstring>

static bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

static bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

enum md_backing { MD_BACK_ANON, MD_BACK_FILE, MD_BACK_KERNEL, MD_BACK_DEVICE };

static int backing_of(const md_vma &v)
{
    const std::string &p = v.path;
    if (p.empty())
        return MD_BACK_ANON;
    if (p[0] == '[') {
        static const char *kernel[] = {"[vvar", "[vsyscall", "[vdso", "[vectors", "[uprobes", "[sigpage"};
        for (const char *k : kernel)
            if (starts_with(p, k))
                return MD_BACK_KERNEL;
        return MD_BACK_ANON; /* [heap], [stack], [anon:name], [anon_shmem:name] */
    }
    if (starts_with(p, "/dev/zero") || starts_with(p, "/dev/shm/"))
        return MD_BACK_ANON;
    if (starts_with(p, "/dev/") || starts_with(p, "anon_inode:"))
        return MD_BACK_DEVICE;
    if (starts_with(p, "/memfd:") || starts_with(p, "/SYSV") || ends_with(p, " (deleted)"))
        return MD_BACK_ANON; /* no file on disk holds these bytes */
    return MD_BACK_FILE;
}

const char *md_vma_skip_reason(const md_strategy &s, const md_vma &v, int *mode)
{
    *mode = MD_PAGES_RESIDENT;
    if (v.perms[0] != 'r')
        return "not readable";
    if (v.io_mapping)
        return "device memory";
    int back = backing_of(v);
    if (back == MD_BACK_KERNEL)
        return "kernel page";
    if (back == MD_BACK_DEVICE)
        return "device mapping";
    if (v.end - v.start > s.max_region_bytes)
        return "larger than max_region_mib";
    if (back == MD_BACK_FILE) {
        if (s.file_mappings == MD_FILES_NONE)
            return "file mapping";
        if (s.file_mappings == MD_FILES_MODIFIED) {
            if (v.perms[3] == 's')
                return "shared file mapping";
            *mode = MD_PAGES_ANON_ONLY;
            if (v.has_counts && v.anon_kib == 0 && (v.swap_kib == 0 || !s.read_swapped))
                return "file mapping not modified";
        }
    }
    if (v.has_counts && v.rss_kib == 0 && (v.swap_kib == 0 || !s.read_swapped))
        return "nothing resident";
    return nullptr;
}

void md_plan_runs(const md_strategy &s, const std::vector<md_vma> &vmas, int pagemap_fd,
                  std::vector<md_run> *runs, md_scan_stats *stats)
{
    runs->clear();
    stats->regions_total = vmas.size();
    std::vector<uint64_t> scratch;
    for (const md_vma &v : vmas) {
        int mode = 0;
        const char *why = md_vma_skip_reason(s, v, &mode);
        if (why == nullptr && !v.has_counts && pagemap_fd >= 0 &&
            !md_pages_worth_reading(pagemap_fd, v.start, v.end, mode, s.read_swapped != 0, &scratch))
            why = mode == MD_PAGES_ANON_ONLY ? "file mapping not modified" : "nothing resident";
        if (why != nullptr) {
            MD_LOG(MD_LOG_TRACE, "skip %llx-%llx %s %s: %s", (unsigned long long)v.start,
                   (unsigned long long)v.end, v.perms, v.path.c_str(), why);
            continue;
        }
        stats->regions_selected++;
        stats->span_total += v.end - v.start;
        md_region r = {v.start, v.end, mode};
        if (!runs->empty() && runs->back().end == v.start) {
            runs->back().end = v.end;
            runs->back().regions.push_back(r);
        } else {
            md_run run;
            run.start = v.start;
            run.end = v.end;
            run.regions.push_back(r);
            runs->push_back(run);
        }
    }
}

void md_spans_of_pages(const std::vector<uint8_t> &read, uint64_t page, std::vector<md_span> *spans)
{
    size_t npages = read.size();
    for (size_t i = 0; i < npages;) {
        if (!read[i]) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < npages && read[j])
            j++;
        spans->push_back({i * page, (j - i) * page});
        i = j;
    }
}
