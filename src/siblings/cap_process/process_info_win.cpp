/* _get_process_info on Windows: one process's record from its process
 * handle.
 *
 * Everything is read through one handle opened first. The handle keeps the
 * process object, and so its pid, from being reused while it is open: one
 * record never mixes two processes. Texts come as UTF-16 and are kept in the
 * ANSI code page, cut at a character boundary.
 *
 * Sources: the parent, the PEB (for the command line and the current
 * directory) from NtQueryInformationProcess; the parent from a Toolhelp32
 * snapshot where that call is refused; the image from
 * QueryFullProcessImageNameW; the start from GetProcessTimes; the user and
 * logon session from the process token. */
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cap_process.h"

namespace {

/* Windows logon types, as the Linux side uses them. */
enum { LOGON_INTERACTIVE = 2, LOGON_SERVICE = 5 };

/* The fields of PROCESS_BASIC_INFORMATION and of the 64-bit PEB and
 * RTL_USER_PROCESS_PARAMETERS this file reads (their layout is fixed by
 * the 64-bit ABI; the SDK headers call most of them Reserved). */
struct basic_info {
    LONG exit_status;
    void *peb;
    ULONG_PTR affinity;
    LONG base_priority;
    ULONG_PTR pid;
    ULONG_PTR parent_pid;
};
constexpr size_t kPebParams = 0x20;      /* PEB.ProcessParameters */
constexpr size_t kParamsCwd = 0x38;      /* CurrentDirectory.DosPath */
constexpr size_t kParamsCmdLine = 0x70;  /* CommandLine */

struct remote_string {
    USHORT length;       /* bytes, without a terminator */
    USHORT max_length;
    ULONG pad;
    ULONG_PTR buffer;
};

/* src (n UTF-16 units) into dst of size cap in the ANSI code page, cut so
 * that the longest prefix of whole characters that fits is kept. */
void copy_wide(char *dst, size_t cap, const wchar_t *src, size_t n)
{
    if (cap == 0)
        return;
    dst[0] = '\0';
    auto need = [&](size_t units) {
        return units == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, src, (int)units, nullptr, 0, nullptr, nullptr);
    };
    size_t keep = n;
    if ((size_t)need(n) > cap - 1) {
        /* The byte count grows with the units: find the longest prefix. */
        size_t lo = 0, hi = n;
        while (lo < hi) {
            size_t mid = (lo + hi + 1) / 2;
            if ((size_t)need(mid) <= cap - 1)
                lo = mid;
            else
                hi = mid - 1;
        }
        keep = lo;
    }
    /* Never keep the first half of a surrogate pair alone. */
    if (keep > 0 && keep < n && src[keep - 1] >= 0xD800 && src[keep - 1] <= 0xDBFF)
        --keep;
    int len = keep == 0 ? 0
                        : WideCharToMultiByte(CP_ACP, 0, src, (int)keep, dst, (int)(cap - 1), nullptr, nullptr);
    dst[len > 0 ? len : 0] = '\0';
}

bool read_remote(HANDLE h, ULONG_PTR addr, void *out, size_t n)
{
    SIZE_T got = 0;
    return ReadProcessMemory(h, (LPCVOID)addr, out, n, &got) && got == n;
}

/* One UNICODE_STRING of the process parameters, into dst. */
bool read_param_text(HANDLE h, ULONG_PTR params, size_t offset, wchar_t *buf, size_t buf_units, size_t *units)
{
    remote_string rs;
    if (!read_remote(h, params + offset, &rs, sizeof(rs)))
        return false;
    size_t n = rs.length / sizeof(wchar_t);
    if (n > buf_units)
        n = buf_units;
    if (n > 0 && !read_remote(h, rs.buffer, buf, n * sizeof(wchar_t)))
        return false;
    *units = n;
    return true;
}

/* The command line and the current directory from the process's PEB;
 * either stays empty when the memory cannot be read (no PROCESS_VM_READ). */
void fill_from_peb(HANDLE h, void *peb, process_info *info)
{
    ULONG_PTR params = 0;
    if (peb == nullptr || !read_remote(h, (ULONG_PTR)peb + kPebParams, &params, sizeof(params)) || params == 0)
        return;
    static thread_local wchar_t buf[32768];
    size_t n = 0;
    if (read_param_text(h, params, kParamsCmdLine, buf, sizeof(buf) / sizeof(buf[0]), &n))
        copy_wide(info->cmd_line, sizeof(info->cmd_line), buf, n);
    if (read_param_text(h, params, kParamsCwd, buf, sizeof(buf) / sizeof(buf[0]), &n)) {
        /* "C:\dir\" as the process keeps it; "C:\dir" as a path is written,
         * a drive root keeps its backslash. */
        if (n > 3 && buf[n - 1] == L'\\')
            --n;
        copy_wide(info->cur_path, sizeof(info->cur_path), buf, n);
    }
}

/* The parent from a Toolhelp32 snapshot, taken while our handle keeps the
 * pid from being reused: the entry with this pid is this process. */
bool parent_from_snapshot(uint32_t pid, uint32_t *ppid)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32W pe;
    pe.dwSize = sizeof(pe);
    bool found = false;
    for (BOOL ok = Process32FirstW(snap, &pe); ok && !found; ok = Process32NextW(snap, &pe)) {
        if (pe.th32ProcessID == pid) {
            *ppid = pe.th32ParentProcessID;
            found = true;
        }
    }
    CloseHandle(snap);
    return found;
}

/* The account's name (without its domain, as the Linux side gives a user
 * name), else the SID as text; the logon session and whether the account
 * is one of the service accounts. */
void fill_from_token(HANDLE h, process_info *info, bool *service_account)
{
    info->logon_id = 0xFFFFFFFFu;
    *service_account = false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(h, TOKEN_QUERY, &token))
        return;
    union {
        TOKEN_USER user;
        unsigned char raw[512];
    } tu;
    DWORD len = 0;
    if (GetTokenInformation(token, TokenUser, &tu, sizeof(tu), &len)) {
        wchar_t name[256], domain[256];
        DWORD name_len = 256, domain_len = 256;
        SID_NAME_USE use;
        char *sid_text = nullptr;
        if (LookupAccountSidW(nullptr, tu.user.User.Sid, name, &name_len, domain, &domain_len, &use)) {
            copy_wide(info->user_name, sizeof(info->user_name), name, name_len);
        } else if (ConvertSidToStringSidA(tu.user.User.Sid, &sid_text)) {
            snprintf(info->user_name, sizeof(info->user_name), "%s", sid_text);
            LocalFree(sid_text);
        }
    }
    TOKEN_STATISTICS ts;
    if (GetTokenInformation(token, TokenStatistics, &ts, sizeof(ts), &len)) {
        info->logon_id = ts.AuthenticationId.LowPart;
        /* SYSTEM, LOCAL SERVICE and NETWORK SERVICE have these fixed logon
         * sessions. */
        DWORD id = ts.AuthenticationId.LowPart;
        *service_account = ts.AuthenticationId.HighPart == 0 && (id == 0x3e7 || id == 0x3e5 || id == 0x3e4);
    }
    CloseHandle(token);
}

/* "<kind>:session-<N>": system for the SYSTEM account, service for the rest
 * of session 0 (where services run), user for a logon session's desktop. */
void fill_app_type(uint32_t pid, bool service_account, const process_info *info, char *dst, size_t cap)
{
    DWORD session = 0;
    bool known = ProcessIdToSessionId(pid, &session) != 0;
    const char *kind = "other";
    if (info->logon_id == 0x3e7 && service_account)
        kind = "system";
    else if (known && (session == 0 || service_account))
        kind = "service";
    else if (known)
        kind = "user";
    if (known)
        snprintf(dst, cap, "%s:session-%lu", kind, (unsigned long)session);
    else
        snprintf(dst, cap, "%s:", kind);
}

void fill_md5(const wchar_t *image, char out[33])
{
    out[0] = '\0';
    /* The image as it is on disk now; a reparse point in its place is not
     * followed (it would name another file than the one loaded). */
    HANDLE f = CreateFileW(image, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    cap_exe_md5(f, out);
    CloseHandle(f);
}

int32_t result_of_open_failure(DWORD err)
{
    /* A pid no process has (exited, or a thread id) is an invalid parameter. */
    return err == ERROR_ACCESS_DENIED ? CAP_PROC_E_ACCESS
         : err == ERROR_INVALID_PARAMETER ? CAP_PROC_E_EXITED
         : CAP_PROC_E_READ;
}

int32_t fill_record(HANDLE h, uint32_t pid, bool full_access, process_info *info, uint64_t *start)
{
    /* A process that ended but whose object another handle keeps. */
    if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0)
        return CAP_PROC_E_EXITED;

    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(h, &created, &exited, &kernel, &user))
        return CAP_PROC_E_READ;

    /* System, Registry, Memory Compression: no image file. */
    static thread_local wchar_t image[32768];
    DWORD image_len = sizeof(image) / sizeof(image[0]);
    if (!QueryFullProcessImageNameW(h, 0, image, &image_len))
        return CAP_PROC_E_KTHREAD;
    copy_wide(info->path, sizeof(info->path), image, image_len);

    basic_info bi{};
    ULONG got = 0;
    uint32_t ppid = 0;
    bool have_basic = NtQueryInformationProcess(h, ProcessBasicInformation, &bi, sizeof(bi), &got) >= 0;
    if (have_basic)
        ppid = (uint32_t)bi.parent_pid;
    else if (!parent_from_snapshot(pid, &ppid))
        return CAP_PROC_E_READ;
    if (full_access && have_basic)
        fill_from_peb(h, bi.peb, info);

    bool service_account = false;
    fill_from_token(h, info, &service_account);
    if (info->user_name[0] == '\0')
        snprintf(info->user_name, sizeof(info->user_name), "%s", "unknown");
    fill_app_type(pid, service_account, info, info->papp_type, sizeof(info->papp_type));
    DWORD session = 0;
    bool in_session = ProcessIdToSessionId(pid, &session) && session != 0;
    info->logon_type = (service_account || !in_session) ? LOGON_SERVICE : LOGON_INTERACTIVE;
    fill_md5(image, info->md5);

    uint64_t created_ft = ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
    info->pid = (int32_t)pid;
    info->ppid = (int32_t)ppid;
    info->ppid_flag = 0;
    /* The creation time is absolute: it already tells apart two boots. */
    info->guid = cap_make_guid("windows", pid, created_ft);
    info->update_time = (uint64_t)time(nullptr);
    *start = created_ft;
    return CAP_PROC_OK;
}

} // namespace

int32_t _get_process_info(uint32_t pid, process_info *info)
{
    uint64_t start = 0;
    return cap_fill_process_info(pid, info, &start);
}

int32_t cap_fill_process_info(uint32_t pid, process_info *info, uint64_t *start)
{
    if (info == nullptr || pid == 0 || pid > 0x7FFFFFFFu)
        return CAP_PROC_E_ARG;
    memset(info, 0, sizeof(*info));
    /* Full rights give the command line and the directory; a protected or
     * another user's process may give only the limited query, and then a
     * record without those two texts. */
    bool full = true;
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid);
    if (h == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        full = false;
        h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    }
    if (h == nullptr)
        return result_of_open_failure(GetLastError());
    int32_t rc = fill_record(h, pid, full, info, start);
    CloseHandle(h);
    if (rc != CAP_PROC_OK)
        memset(info, 0, sizeof(*info));
    return rc;
}
