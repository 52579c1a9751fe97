/* Reading a window of a process's memory. /proc/PID/pagemap tells which
 * pages are present or swapped, and which present pages of a file mapping
 * are still the file's own; only the wanted pages are copied, with
 * process_vm_readv in batches of contiguous page runs. Pages not read stay
 * zero, cost no read time and fault nothing in. A page that fails is zeroed
 * and the read goes on with the next page. The runs of pages read are handed
 * back, so that only they are matched. */
#include "md_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

/* Page map entries and reads go by the system page size. */
static const uint64_t PAGE = (uint64_t)sysconf(_SC_PAGESIZE);
static const uint64_t PM_PRESENT = 1ull << 63;
static const uint64_t PM_SWAPPED = 1ull << 62;
static const uint64_t PM_FILE_OR_SHARED = 1ull << 61;
/* More failed pages than this in one window: the rest is given up. */
static const uint64_t MAX_FAILED_PAGES = 64;

/* Reads one page on its own; false when it fails (the page stays zero). */
static int read_single_page(md_reader *r, uint8_t *dst, uint64_t addr, bool *gone)
{
    iovec l = {dst, PAGE}, rm = {(void *)(uintptr_t)addr, PAGE};
    ssize_t n = process_vm_readv((pid_t)r->pid, &l, 1, &rm, 1, 0);
    if (n == (ssize_t)PAGE)
        return 1;
    if (n < 0 && errno == ESRCH)
        *gone = true;
    memset(dst, 0, PAGE);
    return 0;
}

static const uint64_t PM_PFN = (1ull << 55) - 1;

/* The kernel's shared zero pages, by frame number: a private page that was
 * only ever read maps the zero page (or, in a huge-page mapping, the huge
 * zero page), which the page map shows present although it holds nothing
 * and smaps does not count it resident. Frame numbers are shown only to
 * CAP_SYS_ADMIN; without it they read 0 and such pages are read. Found once
 * by reading a fresh page of this process's own. */
static uint64_t g_zero_pfn, g_huge_zero_pfn;

static uint64_t own_pfn(const volatile uint8_t *p)
{
    (void)*p; /* read fault: maps the zero page */
    int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint64_t e = 0;
    bool ok = pread(fd, &e, 8, (off_t)((uintptr_t)p / PAGE * 8)) == 8;
    close(fd);
    return ok && (e & PM_PRESENT) ? e & PM_PFN : 0;
}

/* Probes two mappings alive at once: only a shared zero page gives the same
 * frame in both; a frame allocated for one of them (a kernel that maps no
 * zero page on a read fault) differs, is freed again and must never be taken
 * for "nothing to read". */
static void find_zero_pages()
{
    const size_t HUGE = 2 << 20;
    uint8_t *m[2];
    for (uint8_t *&p : m) {
        p = (uint8_t *)mmap(nullptr, 2 * HUGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            p = nullptr;
    }
    if (m[0] != nullptr && m[1] != nullptr) {
        uint64_t small[2], huge[2], next[2];
        for (int i = 0; i < 2; i++) {
            uint8_t *aligned = (uint8_t *)(((uintptr_t)m[i] + HUGE - 1) & ~(uintptr_t)(HUGE - 1));
            uint8_t *first = aligned == m[i] ? m[i] + HUGE : m[i]; /* a page outside the aligned 2 MiB */
            madvise(first, PAGE, MADV_NOHUGEPAGE);
            small[i] = own_pfn(first);
            madvise(aligned, HUGE, MADV_HUGEPAGE);
            huge[i] = own_pfn(aligned);
            next[i] = own_pfn(aligned + PAGE);
        }
        if (small[0] != 0 && small[0] == small[1])
            g_zero_pfn = small[0];
        if (huge[0] != 0 && huge[0] == huge[1] && huge[0] != g_zero_pfn && next[0] == huge[0] + 1 &&
            next[1] == huge[1] + 1)
            g_huge_zero_pfn = huge[0];
    }
    for (uint8_t *p : m)
        if (p != nullptr)
            munmap(p, 2 * HUGE);
}

static bool zero_page(uint64_t e)
{
    static std::once_flag once;
    std::call_once(once, find_zero_pages);
    uint64_t pfn = e & PM_PFN;
    if (pfn == 0)
        return false;
    return pfn == g_zero_pfn || (g_huge_zero_pfn != 0 && pfn - g_huge_zero_pfn < 512);
}

/* Whether a page with page-map entry e is read in a region of this mode. */
static bool page_wanted(uint64_t e, int mode, bool read_swapped)
{
    if (e & PM_PRESENT)
        return (mode == MD_PAGES_RESIDENT || !(e & PM_FILE_OR_SHARED)) && !zero_page(e);
    if (e & PM_SWAPPED)
        return read_swapped;
    return false;
}

bool md_pages_worth_reading(int pagemap_fd, uint64_t start, uint64_t end, int mode, bool read_swapped,
                            std::vector<uint64_t> *scratch)
{
    /* 16384 entries = 64 MiB of address per read: few calls for a large
     * sparse mapping, 128 KiB of buffer. */
    const size_t CHUNK = 16384;
    scratch->resize(CHUNK);
    for (uint64_t a = start; a < end;) {
        size_t n = (size_t)((end - a) / PAGE);
        if (n > CHUNK)
            n = CHUNK;
        ssize_t got = pread(pagemap_fd, scratch->data(), n * 8, (off_t)((a / PAGE) * 8));
        if (got <= 0)
            return true; /* no page map here: let the reader decide */
        size_t entries = (size_t)got / 8;
        for (size_t i = 0; i < entries; i++)
            if (page_wanted((*scratch)[i], mode, read_swapped))
                return true;
        a += entries * PAGE;
    }
    return false;
}

void md_reader_open(md_reader *r, uint32_t pid)
{
    r->pid = pid;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/pagemap", pid);
    r->pagemap_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (r->pagemap_fd < 0)
        MD_LOG(MD_LOG_WARN, "pid %u: page map cannot be read (%s); every page of the chosen mappings is read", pid,
               strerror(errno));
}

void md_reader_close(md_reader *r)
{
    if (r->pagemap_fd >= 0)
        close(r->pagemap_fd);
    r->pagemap_fd = -1;
}

/* Which pages of [addr, addr+len) to read, per the page map and the mode of
 * the region each page lies in. want[i] = 1 to read page i. */
static bool plan_pages(md_reader *r, const md_run &run, uint64_t addr, uint64_t len, std::vector<uint8_t> *want,
                       bool *gone)
{
    size_t npages = (size_t)(len / PAGE);
    want->assign(npages, 1);
    if (r->pagemap_fd < 0)
        return true;
    r->entries.resize(npages);
    ssize_t n = pread(r->pagemap_fd, r->entries.data(), npages * 8, (off_t)((addr / PAGE) * 8));
    if (n <= 0) {
        md_proc_stat st;
        if (n == 0 || errno == ESRCH || md_proc_read_stat(r->pid, &st) != 0 || st.state == 'Z' || st.state == 'X') {
            *gone = true;
            return false;
        }
        return true; /* no page map for this range: read everything */
    }
    size_t got = (size_t)n / 8;
    size_t ri = 0;
    for (size_t i = 0; i < npages; i++) {
        uint64_t a = addr + i * PAGE;
        while (ri + 1 < run.regions.size() && a >= run.regions[ri].end)
            ri++;
        uint64_t e = i < got ? r->entries[i] : 0;
        (*want)[i] = page_wanted(e, run.regions[ri].mode, r->read_swapped) ? 1 : 0;
    }
    return true;
}

/* Fills the window buffer: wanted pages read in batches of contiguous runs,
 * the rest zero. Returns the number of pages read; *gone when the process
 * has ended. */
uint64_t md_read_window(md_reader *r, const md_run &run, uint64_t addr, uint64_t len, uint8_t *buf,
                        std::vector<md_span> *spans, bool *gone)
{
    std::vector<uint8_t> &want = r->want;
    spans->clear();
    if (!plan_pages(r, run, addr, len, &want, gone))
        return 0;
    size_t npages = want.size();
    /* Contiguous wanted pages become one pair of iovecs; gaps are zeroed. */
    r->local.clear();
    r->remote.clear();
    for (size_t i = 0; i < npages;) {
        if (!want[i]) {
            size_t j = i;
            while (j < npages && !want[j])
                j++;
            memset(buf + i * PAGE, 0, (j - i) * PAGE);
            r->stats->pages_skipped += j - i;
            i = j;
            continue;
        }
        size_t j = i;
        while (j < npages && want[j])
            j++;
        r->local.push_back({buf + i * PAGE, (j - i) * PAGE});
        r->remote.push_back({(void *)(uintptr_t)(addr + i * PAGE), (j - i) * PAGE});
        i = j;
    }
    uint64_t pages_read = 0, failed = 0;
    size_t next = 0;
    while (next < r->local.size() && !*gone) {
        size_t count = r->local.size() - next;
        if (count > IOV_MAX)
            count = IOV_MAX;
        uint64_t total = 0;
        for (size_t k = 0; k < count; k++)
            total += r->local[next + k].iov_len;
        ssize_t n = process_vm_readv((pid_t)r->pid, &r->local[next], count, &r->remote[next], count, 0);
        if (n == (ssize_t)total) {
            pages_read += total / PAGE;
            next += count;
            continue;
        }
        if (n < 0 && errno == ESRCH) {
            *gone = true;
            break;
        }
        /* Partial: find the element that failed, keep what was read, then
         * take that element page by page so one bad page costs only itself. */
        uint64_t done = n > 0 ? (uint64_t)n : 0;
        size_t k = next;
        while (done >= r->local[k].iov_len) {
            done -= r->local[k].iov_len;
            pages_read += r->local[k].iov_len / PAGE;
            k++;
        }
        done -= done % PAGE;
        pages_read += done / PAGE;
        uint8_t *dst = (uint8_t *)r->local[k].iov_base + done;
        uint64_t src = (uint64_t)(uintptr_t)r->remote[k].iov_base + done;
        uint64_t left = r->local[k].iov_len - done;
        for (; left > 0 && !*gone; left -= PAGE, dst += PAGE, src += PAGE) {
            if (failed <= MAX_FAILED_PAGES && read_single_page(r, dst, src, gone)) {
                pages_read++;
                continue;
            }
            if (failed > MAX_FAILED_PAGES)
                memset(dst, 0, PAGE);
            failed++;
            want[(size_t)(dst - buf) / PAGE] = 0;
        }
        /* Pages of an element left when the process went away were not read. */
        for (; left > 0; left -= PAGE, dst += PAGE)
            want[(size_t)(dst - buf) / PAGE] = 0;
        next = k + 1;
        if (failed > MAX_FAILED_PAGES) {
            for (size_t z = next; z < r->local.size(); z++) {
                memset(r->local[z].iov_base, 0, r->local[z].iov_len);
                failed += r->local[z].iov_len / PAGE;
                size_t first = (size_t)((uint8_t *)r->local[z].iov_base - buf) / PAGE;
                memset(&want[first], 0, r->local[z].iov_len / PAGE);
            }
            break;
        }
    }
    if (*gone)
        return pages_read; /* the scan ends here: nothing of this window is matched */
    md_spans_of_pages(want, PAGE, spans);
    r->stats->pages_failed += failed;
    r->stats->bytes_read += pages_read * PAGE;
    if (failed > 0 && pages_read == 0 && !*gone) {
        md_proc_stat st;
        if (md_proc_read_stat(r->pid, &st) != 0 || st.state == 'Z' || st.state == 'X')
            *gone = true;
    }
    return pages_read;
}
