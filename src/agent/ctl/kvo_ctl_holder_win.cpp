/* kvo-ctl selftest's test process on Windows: kvo-ctl.exe started again as
 * "kvo-ctl.exe --selftest-holder HEAD TAIL", with a pipe on its standard
 * input that keeps it alive (it ends at the pipe's end) and one on its
 * standard output on which it says it is ready. It runs in a job that ends
 * it when kvo-ctl's handle of the job closes, however kvo-ctl ends. */
#include "kvo_ctl_holder.h"

#include <windows.h>

#include <string.h>

#include <string>

[[noreturn]] void ctl_holder_child(const char *head, const char *tail)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    size_t a = strlen(head), b = strlen(tail);
    char *p = (char *)VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (p == NULL || a + b > 4096)
        ExitProcess(3);
    memcpy(p, head, a);
    memcpy(p + a, tail, b);
    DWORD n = 0;
    if (!WriteFile(out, "r", 1, &n, NULL) || n != 1)
        ExitProcess(4);
    CloseHandle(out);
    char c;
    while (ReadFile(in, &c, 1, &n, NULL) && n > 0) {
    }
    ExitProcess(0);
}

static std::string error_text(const char *what)
{
    return std::string(what) + ": error " + std::to_string((unsigned long)GetLastError());
}

int ctl_holder_start(ctl_holder *h, const char *head, const char *tail, int wait_s, std::string *why)
{
    char self[MAX_PATH];
    DWORD len = GetModuleFileNameA(NULL, self, sizeof self);
    if (len == 0 || len >= sizeof self) {
        *why = error_text("the path of kvo-ctl.exe");
        return -1;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE keep_r, keep_w, ready_r, ready_w;
    if (!CreatePipe(&keep_r, &keep_w, &inherit, 0)) {
        *why = error_text("pipe");
        return -1;
    }
    if (!CreatePipe(&ready_r, &ready_w, &inherit, 0)) {
        *why = error_text("pipe");
        CloseHandle(keep_r);
        CloseHandle(keep_w);
        return -1;
    }
    /* kvo-ctl's own ends stay out of the child. */
    SetHandleInformation(keep_w, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ready_r, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, NULL);

    HANDLE job = CreateJobObjectA(NULL, NULL);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit;
    memset(&limit, 0, sizeof limit);
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != NULL)
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit);

    std::string cmd = std::string("\"") + self + "\" " CTL_HOLDER_ARG " " + head + " " + tail;
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = keep_r;
    si.hStdOutput = ready_w;
    si.hStdError = nul;
    PROCESS_INFORMATION pi;
    BOOL started = CreateProcessA(self, &cmd[0], NULL, NULL, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                  NULL, NULL, &si, &pi);
    DWORD start_err = GetLastError();
    CloseHandle(keep_r);
    CloseHandle(ready_w);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!started) {
        SetLastError(start_err);
        *why = error_text("starting the test process");
        CloseHandle(keep_w);
        CloseHandle(ready_r);
        if (job != NULL)
            CloseHandle(job);
        return -1;
    }
    if (job != NULL)
        AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    h->pid = (int32_t)pi.dwProcessId;
    h->process = (intptr_t)pi.hProcess;
    h->keep = (intptr_t)keep_w;
    h->job = (intptr_t)job;

    /* Ready when its byte comes; the wait is bounded by the process's end
     * (its end of the pipe closes) and by wait_s through a peek loop. */
    ULONGLONG deadline = GetTickCount64() + (ULONGLONG)wait_s * 1000u;
    bool ready = false;
    for (;;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(ready_r, NULL, 0, NULL, &avail, NULL))
            break; /* the child ended */
        if (avail > 0) {
            char r = 0;
            DWORD n = 0;
            ready = ReadFile(ready_r, &r, 1, &n, NULL) && n == 1 && r == 'r';
            break;
        }
        if (GetTickCount64() >= deadline)
            break;
        /* woken early when the child ends */
        WaitForSingleObject(pi.hProcess, 20);
    }
    CloseHandle(ready_r);
    if (!ready) {
        ctl_holder_stop(h);
        *why = "the test process did not get ready";
        return -1;
    }
    return 0;
}

void ctl_holder_stop(ctl_holder *h)
{
    if (h->keep != -1)
        CloseHandle((HANDLE)h->keep);
    h->keep = -1;
    if (h->process != 0) {
        TerminateProcess((HANDLE)h->process, 0);
        WaitForSingleObject((HANDLE)h->process, INFINITE);
        CloseHandle((HANDLE)h->process);
    }
    if (h->job != 0)
        CloseHandle((HANDLE)h->job);
    h->process = 0;
    h->job = 0;
    h->pid = 0;
}
