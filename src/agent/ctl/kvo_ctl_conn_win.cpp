/* kvo-ctl's connection on Windows: the install's named pipe of the
 * scanner's registration (kvo_ipc_pipe_connect). The pipe handle does
 * synchronous I/O; a wait for the agent is bounded by a watchdog thread
 * that cancels this thread's pending read or write when wait_s runs out. */
#include "kvo_ctl_conn.h"

#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "host/ipc_handler.h"

/* One transfer with the watchdog armed. */
struct io_watch {
    HANDLE thread; /* the thread doing the I/O */
    HANDLE done;   /* set when the transfer ended */
    DWORD wait_ms;
    volatile LONG fired;
};

static DWORD WINAPI watchdog(void *arg)
{
    io_watch *w = (io_watch *)arg;
    if (WaitForSingleObject(w->done, w->wait_ms) == WAIT_TIMEOUT) {
        InterlockedExchange(&w->fired, 1);
        CancelSynchronousIo(w->thread);
    }
    return 0;
}

/* 0 when n bytes went (write) or came (read), 1 at the end of the stream,
 * -1 on an error or when the wait ran out (*fired set). */
static int transfer(HANDLE h, char *p, size_t n, bool write, DWORD wait_ms, bool *fired)
{
    io_watch w;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &w.thread, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    w.done = CreateEventA(NULL, TRUE, FALSE, NULL);
    w.wait_ms = wait_ms;
    w.fired = 0;
    HANDLE dog = CreateThread(NULL, 0, watchdog, &w, 0, NULL);
    int rc = 0;
    while (n > 0) {
        DWORD step = n > 65536 ? 65536 : (DWORD)n, got = 0;
        BOOL ok = write ? WriteFile(h, p, step, &got, NULL) : ReadFile(h, p, step, &got, NULL);
        if (!ok) {
            DWORD err = GetLastError();
            if (!write && (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED))
                rc = 1;
            else
                rc = -1;
            errno = err == ERROR_OPERATION_ABORTED ? EAGAIN : EPIPE;
            break;
        }
        if (got == 0 && !write) {
            rc = 1;
            break;
        }
        p += got;
        n -= got;
    }
    SetEvent(w.done);
    if (dog != NULL) {
        WaitForSingleObject(dog, INFINITE);
        CloseHandle(dog);
    }
    *fired = w.fired != 0;
    if (*fired && rc == 0 && n > 0)
        rc = -1;
    CloseHandle(w.done);
    CloseHandle(w.thread);
    return rc;
}

int ctl_conn_open(const ctl_context &ctx, int wait_s, ctl_conn *c)
{
    char name[MAX_PATH] = "";
    kvo_ipc_pipe_name(ctx.root.c_str(), CTL_IPC_NAME, name, sizeof name);
    c->where = name;
    c->wait_s = wait_s;
    c->timed_out = false;
    c->handle = (intptr_t)INVALID_HANDLE_VALUE;
    HANDLE h = kvo_ipc_pipe_connect(ctx.root.c_str(), CTL_IPC_NAME, (uint32_t)wait_s * 1000u);
    if (h != INVALID_HANDLE_VALUE) {
        c->handle = (intptr_t)h;
        return CTL_OK;
    }
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        fprintf(stderr, "kvo-ctl: kvo-agent is not running (no pipe %s)\n", name);
        /* The memory scanner serves the pipe; switched off, it is gone
         * while the agent itself still runs. */
        std::string sw = ctx.root + "/config/module_switch.ini";
        if (ctl_switch_says_off(sw))
            fprintf(stderr, "kvo-ctl: memory scanning is switched off in %s "
                            "(kvo-ctl switch mem_scan on)\n", sw.c_str());
        return CTL_NOT_RUNNING;
    }
    if (err == ERROR_PIPE_BUSY || err == ERROR_SEM_TIMEOUT)
        return CTL_BUSY; /* every instance in use for the whole wait */
    if (err == ERROR_ACCESS_DENIED) {
        fprintf(stderr, "kvo-ctl: access denied on %s: run as the agent's user or an "
                        "administrator\n", name);
        return CTL_REFUSED;
    }
    fprintf(stderr, "kvo-ctl: cannot connect to %s: error %lu\n", name, (unsigned long)err);
    return CTL_IPC_ERROR;
}

int ctl_conn_send(ctl_conn *c, const char *p, size_t n)
{
    bool fired = false;
    return transfer((HANDLE)c->handle, (char *)p, n, true, (DWORD)c->wait_s * 1000u, &fired) == 0
               ? 0
               : -1;
}

int ctl_conn_recv(ctl_conn *c, char *p, size_t n)
{
    bool fired = false;
    int rc = transfer((HANDLE)c->handle, p, n, false, (DWORD)c->wait_s * 1000u, &fired);
    c->timed_out = rc < 0 && fired;
    return rc;
}

void ctl_conn_close(ctl_conn *c)
{
    if ((HANDLE)c->handle != INVALID_HANDLE_VALUE)
        CloseHandle((HANDLE)c->handle);
    c->handle = (intptr_t)INVALID_HANDLE_VALUE;
}
