/* What the engine asks of a process on Windows: whether it runs and when it
 * was created (GetProcessTimes), its image (QueryFullProcessImageNameW), and
 * its address space as regions (VirtualQueryEx), with the pages of each that
 * are in its working set (QueryWorkingSetEx) as the resident counts.
 *
 * The records are those of the Linux side: a region becomes an md_vma with
 * perms "rwxp"-style (p: private or copy-on-write, s: a shared view), the
 * mapped file's name as its path (empty for private memory and for sections
 * backed by the paging file, which the region choice then reads as
 * anonymous memory), and counts in KiB: rss = pages in the working set,
 * anon = those of them that are not shared (for a mapped image or file: the
 * pages the process wrote to, its private copies). Pages out of the working
 * set count as not resident: reading them would fault them back in. */
#include "md_internal.h"

#include <windows.h>
#include <psapi.h>

#include <cerrno>
#include <cstring>

/* The start time of a target: the creation time in 10 ms units since 1601,
 * which fits the target value's 42 bits for the next 10000 years and tells
 * apart two processes given the same pid one after the other. */
static const uint64_t START_UNIT_100NS = 100000;

static int errno_of(DWORD e)
{
    switch (e) {
    case ERROR_INVALID_PARAMETER:
        return ESRCH; /* no process has this id */
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

static HANDLE open_process(uint32_t pid, DWORD access)
{
    return pid == 0 ? nullptr : OpenProcess(access, FALSE, pid);
}

int md_proc_read_stat(uint32_t pid, md_proc_stat *st)
{
    HANDLE h = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (h == nullptr)
        return pid == 0 ? -ESRCH : -errno_of(GetLastError());
    FILETIME created, exited, kernel, user;
    DWORD code = 0;
    bool ok = GetProcessTimes(h, &created, &exited, &kernel, &user) != 0 && GetExitCodeProcess(h, &code) != 0;
    DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok)
        return -errno_of(e);
    uint64_t t = ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
    /* A process that has exited but is still held open by someone is what a
     * zombie is on Linux: nothing to read any more. */
    st->state = code == STILL_ACTIVE ? 'R' : 'X';
    st->flags = 0;
    st->starttime = t / START_UNIT_100NS;
    return 0;
}

int md_proc_tgid(uint32_t pid)
{
    /* Thread ids never open as processes: a pid that opens is a process. */
    md_proc_stat st;
    return md_proc_read_stat(pid, &st) == 0 ? (int)pid : -1;
}

static std::string utf8_of(const wchar_t *w, int len)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, len, &out[0], n, nullptr, nullptr);
    return out;
}

std::string md_proc_exe(uint32_t pid)
{
    HANDLE h = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (h == nullptr)
        return std::string();
    wchar_t buf[32768];
    DWORD n = sizeof buf / sizeof buf[0];
    bool ok = QueryFullProcessImageNameW(h, 0, buf, &n) != 0;
    CloseHandle(h);
    return ok ? utf8_of(buf, (int)n) : std::string();
}

static bool readable(DWORD protect)
{
    if (protect & (PAGE_GUARD | PAGE_NOACCESS))
        return false;
    return (protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                       PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

static void perms_of(const MEMORY_BASIC_INFORMATION &m, char perms[5])
{
    DWORD p = m.Protect;
    perms[0] = readable(p) ? 'r' : '-';
    perms[1] = (p & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) ? 'w' : '-';
    perms[2] = (p & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) ? 'x' : '-';
    bool shared_view = m.Type == MEM_MAPPED && !(p & (PAGE_WRITECOPY | PAGE_EXECUTE_WRITECOPY));
    perms[3] = shared_view ? 's' : 'p';
    perms[4] = '\0';
}

/* The working-set state of the pages of [start, end): resident pages and
 * those of them that are not shared, in KiB. False when the system does
 * not answer for this process. */
static bool working_set_counts(HANDLE h, uint64_t start, uint64_t end, uint64_t page,
                               std::vector<PSAPI_WORKING_SET_EX_INFORMATION> *ws, uint64_t *rss_kib,
                               uint64_t *anon_kib)
{
    /* 16384 pages per query: 64 MiB of address, 256 KiB of answers. */
    const size_t CHUNK = 16384;
    uint64_t rss = 0, anon = 0;
    for (uint64_t a = start; a < end;) {
        size_t n = (size_t)((end - a) / page);
        if (n > CHUNK)
            n = CHUNK;
        ws->resize(n);
        for (size_t i = 0; i < n; i++)
            (*ws)[i].VirtualAddress = (void *)(uintptr_t)(a + i * page);
        if (!QueryWorkingSetEx(h, ws->data(), (DWORD)(n * sizeof(PSAPI_WORKING_SET_EX_INFORMATION))))
            return false;
        for (size_t i = 0; i < n; i++) {
            const PSAPI_WORKING_SET_EX_BLOCK &b = (*ws)[i].VirtualAttributes;
            if (!b.Valid)
                continue;
            rss++;
            anon += b.Shared ? 0 : 1;
        }
        a += n * page;
    }
    *rss_kib = rss * (page / 1024);
    *anon_kib = anon * (page / 1024);
    return true;
}

static int read_regions(uint32_t pid, bool counts, std::vector<md_vma> *out)
{
    out->clear();
    HANDLE h = open_process(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    if (h == nullptr)
        return pid == 0 ? -ESRCH : -errno_of(GetLastError());
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const uint64_t page = si.dwPageSize;
    uint64_t top = (uint64_t)(uintptr_t)si.lpMaximumApplicationAddress;
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> ws;
    bool have_counts = counts;
    void *last_base = nullptr;
    std::string last_path;
    int rc = 0;
    for (uint64_t a = (uint64_t)(uintptr_t)si.lpMinimumApplicationAddress; a < top;) {
        MEMORY_BASIC_INFORMATION m;
        if (VirtualQueryEx(h, (void *)(uintptr_t)a, &m, sizeof m) != sizeof m) {
            DWORD e = GetLastError();
            if (out->empty() && e != ERROR_INVALID_PARAMETER)
                rc = -errno_of(e);
            break; /* past the last region */
        }
        uint64_t start = (uint64_t)(uintptr_t)m.BaseAddress, end = start + m.RegionSize;
        if (end <= a)
            break;
        a = end;
        if (m.State != MEM_COMMIT)
            continue;
        md_vma v;
        v.start = start;
        v.end = end;
        perms_of(m, v.perms);
        v.offset = start - (uint64_t)(uintptr_t)m.AllocationBase;
        v.inode = 0;
        if (m.Type != MEM_PRIVATE) {
            /* One name per allocation: its regions share the section. */
            if (m.AllocationBase != last_base) {
                wchar_t name[MAX_PATH * 2];
                DWORD n = GetMappedFileNameW(h, m.AllocationBase, name, sizeof name / sizeof name[0]);
                last_path = n > 0 ? utf8_of(name, (int)n) : std::string();
                last_base = m.AllocationBase;
            }
            v.path = last_path;
        }
        v.rss_kib = v.anon_kib = v.swap_kib = 0;
        /* Uncached and write-combined pages are device memory. */
        v.io_mapping = (m.Protect & (PAGE_NOCACHE | PAGE_WRITECOMBINE)) != 0;
        v.has_counts = false;
        if (have_counts && v.perms[0] == 'r') {
            have_counts = working_set_counts(h, start, end, page, &ws, &v.rss_kib, &v.anon_kib);
            v.has_counts = have_counts;
            if (!have_counts)
                for (md_vma &prev : *out)
                    prev.has_counts = false; /* all regions counted, or none */
        }
        out->push_back(std::move(v));
    }
    CloseHandle(h);
    return rc;
}

int md_proc_read_vmas(uint32_t pid, std::vector<md_vma> *out)
{
    return read_regions(pid, true, out);
}

int md_proc_read_smaps(uint32_t pid, std::vector<md_vma> *out)
{
    return read_regions(pid, true, out);
}

int md_proc_probe_read(uint32_t pid)
{
    HANDLE h = open_process(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    if (h == nullptr)
        return -errno_of(GetLastError());
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    int rc = -ENOENT;
    uint64_t top = (uint64_t)(uintptr_t)si.lpMaximumApplicationAddress;
    for (uint64_t a = (uint64_t)(uintptr_t)si.lpMinimumApplicationAddress; a < top;) {
        MEMORY_BASIC_INFORMATION m;
        if (VirtualQueryEx(h, (void *)(uintptr_t)a, &m, sizeof m) != sizeof m)
            break;
        uint64_t start = (uint64_t)(uintptr_t)m.BaseAddress, end = start + m.RegionSize;
        if (end <= a)
            break;
        a = end;
        if (m.State != MEM_COMMIT || !readable(m.Protect))
            continue;
        char byte;
        SIZE_T got = 0;
        rc = ReadProcessMemory(h, m.BaseAddress, &byte, 1, &got) && got == 1 ? 0 : -errno_of(GetLastError());
        if (rc != -EIO)
            break; /* a page that went away meanwhile: try the next region */
    }
    CloseHandle(h);
    return rc;
}
