/* Reading a window of a process's memory on Windows. QueryWorkingSetEx
 * tells which pages are in the process's working set, and which of a mapped
 * image's or file's pages are its own private copies; only the wanted pages
 * are copied with ReadProcessMemory, one call per run of contiguous wanted
 * pages. Pages not read stay zero and are not faulted in. A run that fails
 * is read again page by page; a page that fails is zeroed and the read goes
 * on with the next page. The runs of pages read are handed back, so that
 * only they are matched. Without working-set answers (a system that does not
 * give them for this process) every page of the chosen regions is read. */
#include "md_internal.h"

#include <windows.h>
#include <psapi.h>

#include <cstring>

static const uint64_t PAGE = (uint64_t)sysconf(_SC_PAGESIZE);
/* More failed pages than this in one window: the rest is given up. */
static const uint64_t MAX_FAILED_PAGES = 64;

void md_reader_open(md_reader *r, uint32_t pid)
{
    r->pid = pid;
    r->pagemap_fd = -1;
    r->no_working_set = false;
    /* This process's own memory (the reader's tests; a scan never targets
     * itself) goes through the pseudo handle, the one handle every system
     * answers working-set queries for: Wine answers no other. */
    r->process = pid == GetCurrentProcessId() ? GetCurrentProcess()
                                              : OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (r->process == nullptr)
        MD_LOG(MD_LOG_WARN, "pid %u: cannot be opened for reading (error %lu)", pid, GetLastError());
}

void md_reader_close(md_reader *r)
{
    if (r->process != nullptr && r->process != GetCurrentProcess())
        CloseHandle((HANDLE)r->process);
    r->process = nullptr;
}

/* Residency is counted when the regions are listed (md_proc_win.cpp). */
bool md_pages_worth_reading(int pagemap_fd, uint64_t start, uint64_t end, int mode, bool read_swapped,
                            std::vector<uint64_t> *scratch)
{
    return true;
}

static bool process_gone(const md_reader *r)
{
    DWORD code = 0;
    return r->process == nullptr || !GetExitCodeProcess((HANDLE)r->process, &code) || code != STILL_ACTIVE;
}

/* Which pages of [addr, addr+len) to read: want[i] = 1 to read page i. */
static void plan_pages(md_reader *r, const md_run &run, uint64_t addr, uint64_t len, std::vector<uint8_t> *want)
{
    size_t npages = (size_t)(len / PAGE);
    want->assign(npages, 1);
    if (r->read_swapped || r->no_working_set)
        return; /* every committed page, paged out or not */
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> ws(npages);
    for (size_t i = 0; i < npages; i++)
        ws[i].VirtualAddress = (void *)(uintptr_t)(addr + i * PAGE);
    if (!QueryWorkingSetEx((HANDLE)r->process, ws.data(), (DWORD)(npages * sizeof ws[0]))) {
        /* No answer (Wine gives none for another process): read everything,
         * and ask no more during this scan. */
        r->no_working_set = true;
        MD_LOG(MD_LOG_TRACE, "pid %u: no working-set answer (error %lu); every committed page is read", r->pid,
               GetLastError());
        return;
    }
    size_t ri = 0;
    for (size_t i = 0; i < npages; i++) {
        uint64_t a = addr + i * PAGE;
        while (ri + 1 < run.regions.size() && a >= run.regions[ri].end)
            ri++;
        const PSAPI_WORKING_SET_EX_BLOCK &b = ws[i].VirtualAttributes;
        bool anon_only = run.regions[ri].mode == MD_PAGES_ANON_ONLY;
        (*want)[i] = b.Valid && (!anon_only || !b.Shared) ? 1 : 0;
    }
}

static bool read_range(md_reader *r, uint8_t *dst, uint64_t src, uint64_t len)
{
    SIZE_T got = 0;
    return ReadProcessMemory((HANDLE)r->process, (const void *)(uintptr_t)src, dst, (SIZE_T)len, &got) &&
           got == (SIZE_T)len;
}

uint64_t md_read_window(md_reader *r, const md_run &run, uint64_t addr, uint64_t len, uint8_t *buf,
                        std::vector<md_span> *spans, bool *gone)
{
    std::vector<uint8_t> &want = r->want;
    spans->clear();
    if (r->process == nullptr) {
        *gone = true;
        return 0;
    }
    plan_pages(r, run, addr, len, &want);
    size_t npages = want.size();
    uint64_t pages_read = 0, failed = 0;
    for (size_t i = 0; i < npages && !*gone;) {
        size_t j = i;
        while (j < npages && want[j] == want[i])
            j++;
        uint8_t *dst = buf + i * PAGE;
        if (!want[i]) {
            memset(dst, 0, (j - i) * PAGE);
            r->stats->pages_skipped += j - i;
        } else if (read_range(r, dst, addr + i * PAGE, (j - i) * PAGE)) {
            pages_read += j - i;
        } else {
            /* One bad page costs only itself. */
            for (size_t k = i; k < j; k++) {
                uint8_t *p = buf + k * PAGE;
                if (failed <= MAX_FAILED_PAGES && read_range(r, p, addr + k * PAGE, PAGE)) {
                    pages_read++;
                    continue;
                }
                memset(p, 0, PAGE);
                want[k] = 0;
                failed++;
            }
            if (pages_read == 0 && process_gone(r))
                *gone = true;
        }
        i = j;
    }
    if (*gone)
        return pages_read; /* the scan ends here: nothing of this window is matched */
    md_spans_of_pages(want, PAGE, spans);
    r->stats->pages_failed += failed;
    r->stats->bytes_read += pages_read * PAGE;
    return pages_read;
}
