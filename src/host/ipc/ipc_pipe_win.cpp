/* The named-pipe transport of libipc_handler on Windows.
 *
 * The pipe \\.\pipe\kvo-<digits of the root>-<name> is made with the first
 * instance flag (a process that took the name before us, or another agent
 * of the same install, makes the registration fail instead of listening
 * beside it) and a protected DACL that grants access to the agent's user,
 * SYSTEM and Administrators only; remote clients are rejected. Instances are
 * in non-blocking mode and polled at the start of every top-level pump pass,
 * so accepting, reading and flushing follow the same pacing as the socket;
 * while the server is registered a repeating uv timer keeps a waiting loop
 * coming back every IPC_POLL_MS.
 *
 * The caller is checked at its first bytes, before anything it sent is
 * read as a request: Windows lets a pipe server impersonate its client only
 * once it has read from the pipe. The token is the impersonation token
 * (identification level is enough), or when that fails the primary token of
 * the client's process; a caller whose token cannot be had is refused. */
#include <windows.h>

#include <errno.h>
#include <sddl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "host/cl_ev.h"
#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "ipc_internal.h"
#include "ipc_server.h"
#include "platform/private_dir_win.h"

/* Instances waiting for a client at once: a burst of this many clients is
 * accepted in one pass; the rest wait in WaitNamedPipe for the next. */
#define IPC_PENDING_INSTANCES 8
#define IPC_PIPE_BUFFER 65536
/* How often a loop that waits for work comes back to poll the pipe. */
#define IPC_POLL_MS 20
/* Read calls per connection per poll (a whole largest request). */
#define IPC_READS_PER_POLL ((int)(KVO_IPC_MAX_MSG / IPC_READ_CHUNK) + 2)

namespace {

/* Closed connections, freed at the next poll of this thread (or at its
 * end), when no caller holds them any more: the core may look at one right
 * after closing it. */
struct conn_graveyard {
    std::vector<ipc_conn *> dead;
    void free_all()
    {
        for (ipc_conn *c : dead)
            delete c;
        dead.clear();
    }
    ~conn_graveyard() { free_all(); }
};
thread_local conn_graveyard t_graveyard;

kvo_ipc_caller_check_fn s_caller_check = kvo_ipc_sid_allowed;

struct token_info {
    std::vector<unsigned char> user;   /* TOKEN_USER */
    std::vector<unsigned char> groups; /* TOKEN_GROUPS */
};

int token_part(HANDLE tok, TOKEN_INFORMATION_CLASS cls, std::vector<unsigned char> &out)
{
    DWORD n = 0;
    GetTokenInformation(tok, cls, nullptr, 0, &n);
    if (n == 0)
        return -1;
    out.assign(n, 0);
    return GetTokenInformation(tok, cls, out.data(), n, &n) ? 0 : -1;
}

int read_token(HANDLE tok, token_info *ti)
{
    return token_part(tok, TokenUser, ti->user) == 0 &&
                   token_part(tok, TokenGroups, ti->groups) == 0
               ? 0
               : -1;
}

PSID token_user(const token_info &ti)
{
    return ((const TOKEN_USER *)ti.user.data())->User.Sid;
}

std::string sid_text(PSID sid)
{
    char *s = nullptr;
    if (!sid || !ConvertSidToStringSidA(sid, &s))
        return "?";
    std::string r = s;
    LocalFree(s);
    return r;
}

/* The caller's token: impersonated when the pipe allows it, else its
 * process's. Null when neither can be had. */
HANDLE caller_token(HANDLE pipe, ULONG pid)
{
    HANDLE tok = nullptr;
    if (ImpersonateNamedPipeClient(pipe)) {
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &tok))
            tok = nullptr;
        /* Going on under the caller's identity would hand it the agent's
         * thread: nothing is safe after a failed revert. */
        if (!RevertToSelf())
            abort();
    }
    if (tok)
        return tok;
    HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (proc) {
        if (!OpenProcessToken(proc, TOKEN_QUERY, &tok))
            tok = nullptr;
        CloseHandle(proc);
    }
    return tok;
}

/* 1 when the caller of this pipe may be served; logs the refusal. */
int caller_allowed(ipc_conn *c)
{
    HANDLE pipe = (HANDLE)c->fd;
    ULONG pid = 0;
    GetNamedPipeClientProcessId(pipe, &pid);
    HANDLE tok = caller_token(pipe, pid);
    token_info caller, self;
    int ok = 0;
    HANDLE own = nullptr;
    if (tok && read_token(tok, &caller) == 0 &&
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own) && read_token(own, &self) == 0)
        ok = s_caller_check(token_user(caller), (const TOKEN_GROUPS *)caller.groups.data(),
                            token_user(self));
    if (!ok)
        OBX_LOG(OBX_LOG_WARN, "IPC %s: refused peer pid %lu sid %s", c->srv->name.c_str(),
                (unsigned long)pid, caller.user.empty() ? "(token not readable)"
                                                        : sid_text(token_user(caller)).c_str());
    if (own)
        CloseHandle(own);
    if (tok)
        CloseHandle(tok);
    return ok;
}

HANDLE new_instance(ipc_server *srv, int first)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, srv->tr.sd, FALSE};
    return CreateNamedPipeA(srv->tr.pipe_name.c_str(),
                            PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, IPC_PIPE_BUFFER, IPC_PIPE_BUFFER, 0, &sa);
}

void refill_instances(ipc_server *srv)
{
    while (srv->tr.pending.size() < IPC_PENDING_INSTANCES) {
        HANDLE h = new_instance(srv, 0);
        if (h == INVALID_HANDLE_VALUE) {
            OBX_LOG(OBX_LOG_WARN, "IPC %s: cannot make a pipe instance (error %lu)",
                    srv->name.c_str(), (unsigned long)GetLastError());
            return;
        }
        srv->tr.pending.push_back(h);
    }
}

/* Takes every instance a client has connected to. */
void accept_clients(ipc_server *srv)
{
    std::vector<HANDLE> still;
    std::vector<HANDLE> taken;
    for (HANDLE h : srv->tr.pending) {
        BOOL ok = ConnectNamedPipe(h, nullptr);
        DWORD err = ok ? ERROR_PIPE_CONNECTED : GetLastError();
        if (err == ERROR_PIPE_LISTENING)
            still.push_back(h);
        else if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA)
            taken.push_back(h); /* NO_DATA: connected and gone; the read sees it */
        else
            CloseHandle(h);
    }
    srv->tr.pending.swap(still);
    refill_instances(srv);
    for (HANDLE h : taken)
        ipc_serve_handle(srv, (intptr_t)h);
}

void poll_connections(ipc_server *srv)
{
    std::vector<uint64_t> ids;
    ids.reserve(srv->conns.size());
    for (auto &kv : srv->conns)
        ids.push_back(kv.first);
    for (uint64_t id : ids) {
        for (int i = 0; i < IPC_READS_PER_POLL; i++) {
            auto it = srv->conns.find(id);
            if (it == srv->conns.end())
                break;
            ipc_conn *c = it->second;
            if (!c->tr.want_read || c->busy || c->finishing)
                break;
            c->tr.drained = 0;
            if (ipc_read_some(c) != 0)
                break;
            if (c->tr.drained)
                break;
            if (srv->conns.find(id) == srv->conns.end())
                break;
            ipc_refresh(c); /* follows a request just read */
        }
        auto it = srv->conns.find(id);
        if (it != srv->conns.end() && it->second->tr.want_write)
            ipc_refresh(it->second); /* flushes what waits */
    }
}

void wake_cb(uv_timer_t *) {}

void on_wake_closed(uv_handle_t *h)
{
    delete (uv_timer_t *)h;
}

void close_instances(ipc_server *srv)
{
    for (HANDLE h : srv->tr.pending)
        CloseHandle(h);
    srv->tr.pending.clear();
}

} // namespace

extern "C" int kvo_ipc_sid_allowed(PSID user, const TOKEN_GROUPS *groups, PSID self)
{
    if (!user || !IsValidSid(user))
        return 0;
    if (self && IsValidSid(self) && EqualSid(user, self))
        return 1;
    if (IsWellKnownSid(user, WinLocalSystemSid))
        return 1;
    if (!groups)
        return 0;
    for (DWORD i = 0; i < groups->GroupCount; i++) {
        const SID_AND_ATTRIBUTES &g = groups->Groups[i];
        /* A filtered (not elevated) administrator holds the group for deny
         * only; that is not an administrator's right. */
        if ((g.Attributes & SE_GROUP_ENABLED) && !(g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
            IsWellKnownSid(g.Sid, WinBuiltinAdministratorsSid))
            return 1;
    }
    return 0;
}

extern "C" void kvo_ipc_set_caller_check(kvo_ipc_caller_check_fn fn)
{
    s_caller_check = fn ? fn : kvo_ipc_sid_allowed;
}

extern "C" int kvo_ipc_pipe_name(const char *root, const char *name, char *out, size_t size)
{
    if (!root || !root[0] || !name || !out)
        return -1;
    std::string r = root;
    for (char &ch : r) {
        if (ch == '/')
            ch = '\\';
        if (ch >= 'A' && ch <= 'Z')
            ch = (char)(ch - 'A' + 'a');
    }
    while (r.size() > 1 && r.back() == '\\' && !(r.size() == 3 && r[1] == ':'))
        r.pop_back();
    obx_md5_ctx ctx;
    unsigned char d[16];
    if (obx_md5_init(&ctx) != 0 || obx_md5_update(&ctx, r.data(), (uint32_t)r.size()) != 0 ||
        obx_md5_final(&ctx, d) != 0)
        return -1;
    int n = snprintf(out, size, "\\\\.\\pipe\\kvo-%02x%02x%02x%02x%02x%02x%02x%02x-%s", d[0], d[1],
                     d[2], d[3], d[4], d[5], d[6], d[7], name);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

extern "C" HANDLE kvo_ipc_pipe_connect(const char *root, const char *name, uint32_t wait_ms)
{
    char pipe[MAX_PATH];
    if (kvo_ipc_pipe_name(root, name, pipe, sizeof pipe) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    ULONGLONG deadline = GetTickCount64() + wait_ms;
    for (;;) {
        HANDLE h = CreateFileA(pipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY)
            return h;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return INVALID_HANDLE_VALUE;
        /* Woken when the server makes an instance free. */
        WaitNamedPipeA(pipe, (DWORD)(deadline - now));
    }
}

int ipc_tr_open(ipc_server *srv)
{
    const char *name = srv->name.c_str();
    char pipe[MAX_PATH];
    if (kvo_ipc_pipe_name(obx_get_root(), name, pipe, sizeof pipe) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: cannot register %s: no install root", name);
        return EINVAL;
    }
    srv->tr.pipe_name = pipe;
    /* Protected (no inherited entries): full access for SYSTEM,
     * Administrators and the agent's user, nothing for anyone else. */
    void *sd = nullptr;
    int sd_rc = kvo_win_private_sd(0, &sd);
    if (sd_rc == EACCES) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: cannot register %s: the agent's own user is not readable "
                               "(error %lu)",
                name, (unsigned long)GetLastError());
        return EACCES;
    }
    if (sd_rc != 0) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: cannot register %s: security descriptor (error %d)", name,
                sd_rc);
        return ENOMEM;
    }
    srv->tr.sd = sd;
    HANDLE first = new_instance(srv, 1);
    if (first == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED)
            OBX_LOG(OBX_LOG_ERROR, "IPC: another process holds the pipe %s", pipe);
        else
            OBX_LOG(OBX_LOG_ERROR, "IPC: cannot listen on %s (error %lu)", pipe,
                    (unsigned long)err);
        LocalFree(sd);
        srv->tr.sd = nullptr;
        return err == ERROR_ACCESS_DENIED ? EADDRINUSE : EIO;
    }
    srv->tr.pending.push_back(first);
    refill_instances(srv);
    uv_loop_t *loop = (uv_loop_t *)cl_ev_thread_loop();
    uv_timer_t *t = new (std::nothrow) uv_timer_t();
    if (!loop || !t || uv_timer_init(loop, t) != 0) {
        delete t;
        close_instances(srv);
        LocalFree(sd);
        srv->tr.sd = nullptr;
        return ENOMEM;
    }
    uv_timer_start(t, wake_cb, IPC_POLL_MS, IPC_POLL_MS);
    srv->tr.wake = t;
    OBX_LOG(OBX_LOG_INFO, "IPC %s: listening on %s", name, pipe);
    return 0;
}

void ipc_tr_shut(ipc_server *srv)
{
    if (srv->tr.wake) {
        uv_close((uv_handle_t *)srv->tr.wake, on_wake_closed);
        srv->tr.wake = nullptr;
    }
    close_instances(srv);
    if (srv->tr.sd) {
        LocalFree(srv->tr.sd);
        srv->tr.sd = nullptr;
    }
}

void ipc_tr_pass_start(ipc_server *srv)
{
    t_graveyard.free_all();
    accept_clients(srv);
    poll_connections(srv);
}

int ipc_tr_conn_init(ipc_conn *c, intptr_t)
{
    c->tr.want_read = 0;
    c->tr.want_write = 0;
    c->tr.checked = 0;
    c->tr.drained = 0;
    return 0;
}

void ipc_tr_conn_watch(ipc_conn *c, int want_read, int want_write)
{
    c->tr.want_read = want_read;
    c->tr.want_write = want_write;
}

void ipc_tr_conn_close(ipc_conn *c)
{
    CloseHandle((HANDLE)c->fd);
    c->fd = (intptr_t)INVALID_HANDLE_VALUE;
    try {
        t_graveyard.dead.push_back(c);
    } catch (...) {
        delete c; /* nothing holds it but the caller, which is done with it */
    }
}

int64_t ipc_tr_recv(ipc_conn *c, char *buf, size_t n, const char **err)
{
    DWORD got = 0;
    if (!ReadFile((HANDLE)c->fd, buf, (DWORD)n, &got, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_NO_DATA) {
            c->tr.drained = 1;
            return -1;
        }
        if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED)
            return 0;
        static thread_local char text[48];
        snprintf(text, sizeof text, "read error %lu", (unsigned long)e);
        *err = text;
        return -2;
    }
    if (got == 0) {
        c->tr.drained = 1;
        return -1;
    }
    if (!c->tr.checked) {
        if (!caller_allowed(c))
            return IPC_TR_REFUSED;
        c->tr.checked = 1;
    }
    return got;
}

void ipc_tr_close_handle(intptr_t h)
{
    CloseHandle((HANDLE)h);
}
