/* libipc_handler and libobxipc on Windows: the named pipe of a registration
 * in a temporary root, driven by a raw pipe client from the thread that owns
 * the registration (it pumps that thread's loop while it waits). Deadlines
 * run on the virtual clock. */
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "host/cl_ev.h"
#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "host/obxipc.h"
#include "common/tmp_dir.h"
#include "ipc_internal.h"
#include "ipc_server.h"
#include "ipc_test_client.h"
#include "platform/win32.h"

namespace {

/* A client end, connected while the server's thread pumps (the server
 * makes free instances only inside its passes), in non-blocking mode. */
HANDLE connect_client(const std::string &root)
{
    for (int64_t start = test_real_ms(); test_waiting(start);) {
        HANDLE h = kvo_ipc_pipe_connect(root.c_str(), "sc_hdl", 0);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
            SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
            return h;
        }
        if (GetLastError() != ERROR_PIPE_BUSY)
            return INVALID_HANDLE_VALUE;
        test_pump();
    }
    return INVALID_HANDLE_VALUE;
}

/* Writes in pieces, pumping while the pipe is full: the server reads only
 * inside its passes, on this same thread. */
bool send_all(HANDLE h, const void *data, size_t len)
{
    const char *p = (const char *)data;
    for (int64_t start = test_real_ms(); len > 0 && test_waiting(start);) {
        DWORD piece = (DWORD)(len < 4096 ? len : 4096), w = 0;
        if (!WriteFile(h, p, piece, &w, nullptr))
            return false;
        p += w;
        len -= w;
        if (w == 0)
            test_pump();
    }
    return len == 0;
}

/* A header announcing len message bytes, whatever follows. */
kvo_ipc_req_hdr header_len(int type, uint32_t cmd, uint32_t len)
{
    kvo_ipc_req_hdr h = test_header(type, cmd, "");
    h.msg_len = len;
    return h;
}

bool send_request(HANDLE h, int type, uint32_t cmd, const char *msg)
{
    kvo_ipc_req_hdr hdr = test_header(type, cmd, msg);
    return send_all(h, &hdr, sizeof hdr) && send_all(h, msg, hdr.msg_len);
}

/* Pumps until a whole response or the end of the pipe arrives. */
test_response wait_response(HANDLE h)
{
    test_response r;
    std::string buf;
    for (int64_t start = test_real_ms(); test_waiting(start);) {
        test_pump();
        DWORD avail = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
            r.eof = 1;
            return r;
        }
        if (avail == 0)
            continue;
        char chunk[4096];
        DWORD n = 0;
        if (!ReadFile(h, chunk, avail < sizeof chunk ? avail : sizeof chunk, &n, nullptr)) {
            r.eof = 1;
            return r;
        }
        buf.append(chunk, n);
        if (test_parse_response(buf, &r))
            return r;
    }
    return r;
}

/* After a response: 1 once the server has closed its end (every byte it
 * sent read first). */
int wait_eof(HANDLE h)
{
    for (int64_t start = test_real_ms(); test_waiting(start);) {
        test_pump();
        DWORD avail = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE;
        if (avail > 0)
            return 0; /* more than expected */
    }
    return 0;
}

struct handler_script {
    int calls = 0;
    uint32_t last_cmd = 0;
    std::string last_msg;
    int last_msg_null = 0;
    size_t status_bytes = 0; /* filler in each status answer */
};
handler_script g_h;

int query_handler(void *a, void *b, uint32_t c)
{
    g_h.calls++;
    std::string filler(g_h.status_bytes, 'x');
    status_output("mem_scan", "mem_scan:%s\n", "scan_sum: [%I64u]\n%s", "MEMTROJANS",
                  (uint64_t)7, filler.c_str());
    return obx_ipc_response(a, b, c, 0, "recv_succ", 9);
}

int cmd_handler(void *a, void *b, uint32_t c, uint32_t cmd, const char *msg)
{
    g_h.calls++;
    g_h.last_cmd = cmd;
    g_h.last_msg_null = msg == nullptr;
    g_h.last_msg = msg ? msg : "";
    return obx_ipc_response(a, b, c, cmd > 6 ? 1 : 0, cmd > 6 ? "error cmd" : "recv_succ", 9);
}

class PipeTest : public ::testing::Test {
protected:
    tmp_dir dir{"kvo_ipc"};
    std::string root = dir.path;
    test_log log;
    std::vector<HANDLE> clients;

    void SetUp() override
    {
        kvo_clock_use_virtual(5000000, 1700000000, 0);
        ASSERT_FALSE(root.empty());
        obx_set_root(root.c_str());
        log.install(TEST_LOG_QUIET);
        g_h = handler_script();
    }
    void TearDown() override
    {
        for (HANDLE h : clients)
            CloseHandle(h);
        unreg_ipc_handler();
        cl_event_loop();
        log.remove();
        kvo_clock_set(nullptr);
    }
    int reg(int with_cmd = 1)
    {
        ipc_handler_table t = {{(void *)handle_obx_status_change_default, (void *)query_handler,
                                with_cmd ? (void *)cmd_handler : nullptr, nullptr}};
        return reg_ipc_handler("sc_hdl", &t);
    }
    HANDLE client(void)
    {
        HANDLE h = connect_client(root);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        if (h != INVALID_HANDLE_VALUE)
            clients.push_back(h);
        return h;
    }
    test_response ask(int type, uint32_t cmd, const char *msg)
    {
        HANDLE h = client();
        EXPECT_TRUE(send_request(h, type, cmd, msg));
        return wait_response(h);
    }
};

/* ---- Round trips -------------------------------------------------------- */

TEST_F(PipeTest, StatusQueryCarriesTheHandlersOutputAndTheKeepAlive)
{
    ASSERT_EQ(reg(), 0);
    test_response r = ask(KVO_IPC_STATUS_QUERY, 0, nullptr);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "recv_succ");
    EXPECT_EQ(r.status_text.rfind("mem_scan:MEMTROJANS\nscan_sum: [7]\n", 0), 0u) << r.status_text;
    EXPECT_NE(r.status_text.find("keep-alive:"), std::string::npos);
}

TEST_F(PipeTest, CommandsReachTheHandlerWithTheirMessage)
{
    ASSERT_EQ(reg(), 0);
    struct {
        uint32_t cmd;
        const char *msg;
        int32_t status;
        const char *text;
    } cases[] = {
        {5, "{\"pCommand\":\"/usr/bin/x\",\"pFilePath\":\"/usr/bin/x\"}", 0, "recv_succ"},
        {3, nullptr, 0, "recv_succ"},
        {9, "", 1, "error cmd"},
    };
    for (const auto &k : cases) {
        test_response r = ask(KVO_IPC_COMMAND, k.cmd, k.msg);
        ASSERT_TRUE(r.got) << k.cmd;
        EXPECT_EQ(r.status, k.status) << k.cmd;
        EXPECT_EQ(r.text, k.text) << k.cmd;
        EXPECT_EQ(g_h.last_cmd, k.cmd);
        EXPECT_EQ(g_h.last_msg_null, k.msg == nullptr) << k.cmd;
        EXPECT_EQ(g_h.last_msg, k.msg ? k.msg : "");
    }
}

TEST_F(PipeTest, OneConnectionCarriesRequestsInTurn)
{
    ASSERT_EQ(reg(), 0);
    HANDLE h = client();
    for (uint32_t cmd = 0; cmd < 3; cmd++) {
        ASSERT_TRUE(send_request(h, KVO_IPC_COMMAND, cmd, "m"));
        test_response r = wait_response(h);
        ASSERT_TRUE(r.got) << cmd;
        EXPECT_EQ(g_h.last_cmd, cmd);
    }
    EXPECT_EQ(g_h.calls, 3);
}

TEST_F(PipeTest, ARequestWithoutItsHandlerIsAnsweredByTheLibrary)
{
    ASSERT_EQ(reg(0), 0);
    test_response r = ask(KVO_IPC_COMMAND, 1, nullptr);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, KVO_IPC_NO_HANDLER);
    EXPECT_EQ(g_h.calls, 0);
}

/* ---- Refused frames ------------------------------------------------------ */

TEST_F(PipeTest, FramesTheServerRefusesAreAnsweredAndTheConnectionClosed)
{
    ASSERT_EQ(reg(), 0);
    struct {
        const char *what;
        kvo_ipc_req_hdr hdr;
        std::string body;
        int32_t status;
    } cases[] = {
        {"oversized message", header_len(KVO_IPC_COMMAND, 5, KVO_IPC_MAX_MSG + 1), "",
         KVO_IPC_TOO_LARGE},
        {"wrong magic", test_header(KVO_IPC_COMMAND, 5, nullptr), "", KVO_IPC_BAD_FRAME},
        {"wrong type", test_header(9, 5, nullptr), "", KVO_IPC_BAD_FRAME},
        {"NUL in the message", header_len(KVO_IPC_COMMAND, 5, 3), std::string("a\0b", 3),
         KVO_IPC_BAD_FRAME},
    };
    cases[1].hdr.magic = 0x12345678u;
    for (const auto &k : cases) {
        HANDLE h = client();
        ASSERT_TRUE(send_all(h, &k.hdr, sizeof k.hdr)) << k.what;
        ASSERT_TRUE(send_all(h, k.body.data(), k.body.size())) << k.what;
        test_response r = wait_response(h);
        ASSERT_TRUE(r.got) << k.what;
        EXPECT_EQ(r.status, k.status) << k.what;
        EXPECT_EQ(wait_eof(h), 1) << k.what;
    }
    EXPECT_EQ(g_h.calls, 0) << "a refused frame reached a handler";
    /* The server still serves. */
    EXPECT_TRUE(ask(KVO_IPC_STATUS_QUERY, 0, nullptr).got);
}

TEST_F(PipeTest, AMessageOfTheLargestSizeIsServed)
{
    ASSERT_EQ(reg(), 0);
    std::string msg(KVO_IPC_MAX_MSG, 'm');
    test_response r = ask(KVO_IPC_COMMAND, 2, msg.c_str());
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(g_h.last_msg.size(), msg.size());
}

/* ---- Limits ---------------------------------------------------------------- */

TEST_F(PipeTest, AClientThatNeverReadsIsClosedAndOthersAreStillServed)
{
    ASSERT_EQ(reg(), 0);
    g_h.status_bytes = 200 * 1024; /* answers far over what the pipe holds */
    HANDLE deaf = client();
    for (int i = 0; i < 8; i++)
        ASSERT_TRUE(send_request(deaf, KVO_IPC_STATUS_QUERY, 0, nullptr));
    int64_t start = test_real_ms();
    while (!log.contains("does not read its answers", OBX_LOG_WARN) &&
           test_waiting(start)) {
        test_pump();
        kvo_clock_advance(1000); /* the idle deadline may close it first */
        if (log.contains("has read none of its answers", OBX_LOG_WARN))
            break;
    }
    EXPECT_TRUE(log.contains("does not read its answers", OBX_LOG_WARN) ||
                log.contains("has read none of its answers", OBX_LOG_WARN))
        << log.dump();
    EXPECT_LT(g_h.calls, 8) << "every request of the deaf client was served";

    g_h.status_bytes = 16;
    test_response r = ask(KVO_IPC_STATUS_QUERY, 0, nullptr);
    EXPECT_TRUE(r.got);
}

TEST_F(PipeTest, PastTheConnectionLimitANewClientIsAnsweredBusy)
{
    ASSERT_EQ(reg(), 0);
    for (int i = 0; i < KVO_IPC_MAX_CONNS; i++) {
        HANDLE h = client();
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
        ASSERT_TRUE(send_request(h, KVO_IPC_COMMAND, 1, nullptr));
        ASSERT_TRUE(wait_response(h).got) << i; /* accepted and served */
    }
    test_response r = ask(KVO_IPC_COMMAND, 1, nullptr);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, KVO_IPC_BUSY);
    EXPECT_EQ(g_h.calls, KVO_IPC_MAX_CONNS);
    EXPECT_TRUE(log.contains("connections open; answered busy", OBX_LOG_WARN));

    /* One leaves: its place is free again. */
    CloseHandle(clients.front());
    clients.erase(clients.begin());
    int32_t status = KVO_IPC_BUSY;
    for (int64_t start = test_real_ms();
         status == KVO_IPC_BUSY && test_waiting(start);)
        status = ask(KVO_IPC_COMMAND, 1, nullptr).status;
    EXPECT_EQ(status, 0);
}

TEST_F(PipeTest, AHalfSentRequestIsClosedAtItsDeadline)
{
    ASSERT_EQ(reg(), 0);
    HANDLE h = client();
    kvo_ipc_req_hdr hdr = header_len(KVO_IPC_COMMAND, 5, 10);
    ASSERT_TRUE(send_all(h, &hdr, sizeof hdr));
    ASSERT_TRUE(send_all(h, "abc", 3));
    for (int i = 0; i < 20; i++)
        test_pump(); /* read what came */
    kvo_clock_advance(KVO_IPC_FRAME_DEADLINE_MS);
    test_response r = wait_response(h);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, KVO_IPC_BAD_FRAME);
    EXPECT_EQ(r.text, "bad frame: request incomplete");
    EXPECT_EQ(g_h.calls, 0);
}

/* ---- The pipe and its callers ---------------------------------------------- */

TEST_F(PipeTest, RegisteringAgainOnTheThreadIsRefusedAndUnregisteringFreesTheName)
{
    ASSERT_EQ(reg(), 0);
    EXPECT_EQ(reg(), EBUSY);
    EXPECT_EQ(unreg_ipc_handler(), 0);
    cl_event_loop();
    SetLastError(0);
    EXPECT_EQ(kvo_ipc_pipe_connect(root.c_str(), "sc_hdl", 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(reg(), 0);
    EXPECT_TRUE(ask(KVO_IPC_STATUS_QUERY, 0, nullptr).got);
}

TEST_F(PipeTest, ThePipeAdmitsOnlyTheAgentsUserSystemAndAdministrators)
{
    ASSERT_EQ(reg(), 0);
    HANDLE h = client();
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &dacl, nullptr, &sd);
    ASSERT_EQ(rc, (DWORD)ERROR_SUCCESS);
    ASSERT_NE(dacl, nullptr) << "a null DACL admits everyone";
    std::vector<std::string> who;
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        ACE_HEADER *ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, (void **)&ace));
        ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
        char *s = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidA((PSID) & ((ACCESS_ALLOWED_ACE *)ace)->SidStart, &s));
        who.push_back(s);
        LocalFree(s);
    }
    LocalFree(sd);
    HANDLE tok = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok));
    char buf[256];
    DWORD n = 0;
    ASSERT_TRUE(GetTokenInformation(tok, TokenUser, buf, sizeof buf, &n));
    CloseHandle(tok);
    char *self = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(((TOKEN_USER *)buf)->User.Sid, &self));
    std::vector<std::string> want = {"S-1-5-18", "S-1-5-32-544", self};
    LocalFree(self);
    EXPECT_EQ(who, want);
}

/* Under Wine every process runs as one user and pipe DACLs are not checked
 * at open, so the refused caller is made by a check that refuses all. */
int refuse_every_caller(PSID, const TOKEN_GROUPS *, PSID)
{
    return 0;
}

TEST_F(PipeTest, ARefusedCallerIsAnsweredRefusedAndNothingItSentIsServed)
{
    ASSERT_EQ(reg(), 0);
    kvo_ipc_set_caller_check(refuse_every_caller);
    HANDLE h = client();
    ASSERT_TRUE(send_request(h, KVO_IPC_COMMAND, 5, "{\"pCommand\":\"x\"}"));
    test_response r = wait_response(h);
    kvo_ipc_set_caller_check(nullptr);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, KVO_IPC_REFUSED);
    EXPECT_EQ(r.text, "refused: peer not allowed");
    EXPECT_EQ(wait_eof(h), 1);
    EXPECT_EQ(g_h.calls, 0) << "a refused caller's request reached a handler";
    EXPECT_EQ(log.count_prefix("IPC sc_hdl: refused peer pid " +
                                   std::to_string(GetCurrentProcessId()) + " sid S-1-",
                               OBX_LOG_WARN),
              1)
        << log.dump();
    /* The check is made once per connection, at its first bytes: a caller
     * that passes is served. */
    EXPECT_TRUE(ask(KVO_IPC_STATUS_QUERY, 0, nullptr).got);
    EXPECT_EQ(g_h.calls, 1);
}

TEST(PipeName, TheSameRootSpelledOtherwiseGivesTheSamePipeAndAnotherRootAnother)
{
    char a[MAX_PATH], b[MAX_PATH], c[MAX_PATH], d[MAX_PATH];
    ASSERT_EQ(kvo_ipc_pipe_name("C:/Program Files/KVO/", "sc_hdl", a, sizeof a), 0);
    ASSERT_EQ(kvo_ipc_pipe_name("c:\\program files\\kvo", "sc_hdl", b, sizeof b), 0);
    ASSERT_EQ(kvo_ipc_pipe_name("C:\\Program Files\\KVO2", "sc_hdl", c, sizeof c), 0);
    ASSERT_EQ(kvo_ipc_pipe_name("C:\\Program Files\\KVO", "other", d, sizeof d), 0);
    EXPECT_STREQ(a, b);
    EXPECT_STRNE(a, c);
    EXPECT_STRNE(a, d);
    EXPECT_EQ(std::string(a).rfind("\\\\.\\pipe\\kvo-", 0), 0u) << a;
    EXPECT_EQ(std::string(a).size(), strlen("\\\\.\\pipe\\kvo-") + 16 + 1 + strlen("sc_hdl"));
    char small[20];
    EXPECT_EQ(kvo_ipc_pipe_name("C:\\x", "sc_hdl", small, sizeof small), -1);
    EXPECT_EQ(kvo_ipc_pipe_name("", "sc_hdl", a, sizeof a), -1);
}

/* The caller check, as a table: Wine runs every process as one user, so a
 * caller of another user can only be made up here. */
struct sid_holder {
    std::vector<PSID> sids;
    PSID make(const char *text)
    {
        PSID s = nullptr;
        EXPECT_TRUE(ConvertStringSidToSidA(text, &s)) << text;
        sids.push_back(s);
        return s;
    }
    ~sid_holder()
    {
        for (PSID s : sids)
            LocalFree(s);
    }
};

TEST(CallerCheck, ServesTheAgentsUserSystemAndElevatedAdministratorsOnly)
{
    sid_holder h;
    PSID self = h.make("S-1-5-21-1-2-3-1000");
    PSID other = h.make("S-1-5-21-1-2-3-1001");
    PSID system = h.make("S-1-5-18");
    PSID admins = h.make("S-1-5-32-544");
    PSID users = h.make("S-1-5-32-545");
    PSID service = h.make("S-1-5-19"); /* LOCAL SERVICE: not SYSTEM */
    struct group_case {
        PSID sid;
        DWORD attributes;
    };
    struct {
        const char *what;
        PSID user;
        std::vector<group_case> groups;
        int allowed;
    } cases[] = {
        {"the agent's own user", self, {{users, SE_GROUP_ENABLED}}, 1},
        {"SYSTEM", system, {}, 1},
        {"an elevated administrator", other, {{users, SE_GROUP_ENABLED}, {admins, SE_GROUP_ENABLED}}, 1},
        {"a filtered administrator", other, {{admins, SE_GROUP_USE_FOR_DENY_ONLY}}, 0},
        {"administrators, disabled", other, {{admins, 0}}, 0},
        {"another user", other, {{users, SE_GROUP_ENABLED}}, 0},
        {"local service", service, {{users, SE_GROUP_ENABLED}}, 0},
        {"the Administrators group as the user", admins, {}, 0},
    };
    for (const auto &k : cases) {
        std::vector<unsigned char> buf(sizeof(TOKEN_GROUPS) +
                                       k.groups.size() * sizeof(SID_AND_ATTRIBUTES));
        TOKEN_GROUPS *tg = (TOKEN_GROUPS *)buf.data();
        tg->GroupCount = (DWORD)k.groups.size();
        for (size_t i = 0; i < k.groups.size(); i++) {
            tg->Groups[i].Sid = k.groups[i].sid;
            tg->Groups[i].Attributes = k.groups[i].attributes;
        }
        EXPECT_EQ(kvo_ipc_sid_allowed(k.user, tg, self), k.allowed) << k.what;
    }
    EXPECT_EQ(kvo_ipc_sid_allowed(nullptr, nullptr, self), 0);
}

} // namespace
