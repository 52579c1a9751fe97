/* libipc_handler and libobxipc over a real socket in a temporary root. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "host/cl_ev.h"
#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "host/obxipc.h"
#include "ipc_internal.h"
#include "ipc_test_client.h"
#include "platform/win32.h"

namespace {

/* What the test handlers saw, and what they are told to do. */
struct handler_script {
    // Counts runs of both handlers, so a test can prove that a refused frame reached neither.
    int calls = 0;
    uint32_t last_cmd = 0;
    // Kept apart from last_msg, which is "" both for a null message and for an empty one.
    int last_msg_null = 0;
    std::string last_msg;
    int depth = 0;         /* handlers on the stack right now */
    // One entry per command in dispatch order: {1, 2} means the second ran inside the first, {1,
    // 1} one after the other.
    std::vector<int> depth_at_call;
    int answer = 1;        /* 0: return without answering */
    int pump_inside = 0;   /* command number whose handler answers, then pumps */
    int unreg_inside = 0;  /* command number whose handler unregisters */
    // Result of answering the same request twice; -1 is expected, and the initial 0 would fail
    // that check if no answer was tried.
    int second_answer_rc = 0;
    // Routing arguments of the last command, kept so that a test can try to answer after the
    // request is over.
    void *a = nullptr, *b = nullptr;
    uint32_t c = 0;
};
// Shared by the handlers, which are plain functions without a test pointer. SetUp resets it, so no
// test sees an earlier one's counts.
handler_script g_h;

// Adds status text first and answers second, because the text travels with the answer. The second
// format takes the first argument and the third format the rest, which gives "mem_scan:MEMTROJANS"
// followed by the sums 7, 2 and 1.
int query_handler(void *a, void *b, uint32_t c)
{
    g_h.calls++;
    status_output("mem_scan", "mem_scan:%s\n",
                  "scan_sum: [%I64u]\nscan_threat_num: [%I64u]\nscan_fail_num: [%I64u]\n",
                  "MEMTROJANS", (uint64_t)7, (uint64_t)2, (uint64_t)1);
    // With answer set to 0 the handler returns 0 without responding, which leaves the reply to the
    // library.
    return g_h.answer ? obx_ipc_response(a, b, c, 0, "recv_succ", 9) : 0;
}

// Records the call, answers it, then does what the script asks for that command number. Pumping
// and unregistering come after the answer, so the client has its reply whatever follows. Commands
// above 6 get status 1, the others 0.
int cmd_handler(void *a, void *b, uint32_t c, uint32_t cmd, const char *msg)
{
    g_h.calls++;
    g_h.depth++;
    // Taken right after the increment and before any pump, so it holds the nesting level at which
    // this call began.
    g_h.depth_at_call.push_back(g_h.depth);
    g_h.last_cmd = cmd;
    g_h.last_msg_null = msg == nullptr;
    g_h.last_msg = msg ? msg : "";
    g_h.a = a;
    g_h.b = b;
    g_h.c = c;
    int rc = 0;
    if (g_h.answer)
        rc = obx_ipc_response(a, b, c, cmd > 6 ? 1 : 0, cmd > 6 ? "error cmd" : "recv_succ", 9);
    // A second try on a request just answered. It must be refused, or the client would get a stray
    // response after the real one.
    if (g_h.answer)
        g_h.second_answer_rc = obx_ipc_response(a, b, c, 0, "again", 5);
    // Can enter this same function again for a queued request. That call overwrites the last_*
    // fields, so after nesting they describe the innermost command.
    if (g_h.pump_inside && cmd == (uint32_t)g_h.pump_inside)
        test_pump(); /* as the rescan handler does after answering */
    // Tears the registration down while one of its own handlers is still on the stack.
    if (g_h.unreg_inside && cmd == (uint32_t)g_h.unreg_inside)
        unreg_ipc_handler();
    g_h.depth--;
    return rc;
}

// Gives each test its own root directory, virtual clock, log capture and handler script. The test
// thread owns the registration and also plays the client, so the server makes progress only while
// the test pumps.
class IpcTest : public ::testing::Test {
protected:
    // The socket path follows from the root and the registered name: "sc_hdl" becomes
    // <root>/var/run/sc_hdl.sock.
    std::string root, run_dir, sock;
    test_log log;

    void SetUp() override
    {
        // Set before anything registers, so that stamps and deadlines start on virtual time and
        // results such as "0 s ago" do not depend on the speed of the machine.
        kvo_clock_use_virtual(5000000, 1700000000, 0);
        char tmpl[] = "/tmp/kvo-ipc-XXXXXX";
        // mkdtemp writes the final name into tmpl, so it has to be a writable array and is copied
        // to root only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        run_dir = root + "/var/run";
        sock = run_dir + "/sc_hdl.sock";
        obx_set_root(root.c_str());
        log.install();
        g_h = handler_script();
    }
    void TearDown() override
    {
        // Unregister while the root still exists, since this also removes the socket file. It is
        // harmless when the test has already unregistered, as that returns 0.
        unreg_ipc_handler();
        cl_event_loop();
        log.remove();
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        // Back to the default clock last, so the teardown above still runs on the time the test
        // used.
        kvo_clock_set(nullptr);
    }

    // Registers under "sc_hdl" and returns the library's code, 0 or an errno value. A zero
    // argument leaves that slot null, which is how a test gets a request type without a handler.
    int reg(int with_query = 1, int with_cmd = 1)
    {
        // The slots are untyped pointers told apart by position: status change, status query,
        // command. A function in the wrong slot would compile and then be called with the wrong
        // arguments.
        ipc_handler_table t = {{(void *)handle_obx_status_change_default,
                                with_query ? (void *)query_handler : nullptr,
                                with_cmd ? (void *)cmd_handler : nullptr, nullptr}};
        return reg_ipc_handler("sc_hdl", &t);
    }

    // One whole exchange on a connection of its own. The checks are EXPECT, not ASSERT, because
    // ASSERT returns without a value and cannot be used in a function that returns one.
    test_response ask(int type, uint32_t cmd, const char *msg)
    {
        int fd = test_connect(sock);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(test_send_request(fd, type, cmd, msg), 0);
        test_response r = test_wait_response(fd);
        close(fd);
        return r;
    }

    bool logged(int level, const char *part) const { return log.contains(part, level); }
};

// The root starts out empty, so registration has to create var/run itself. The modes keep other
// users out twice: 0700 on the directory and 0600 on the socket.
TEST_F(IpcTest, RegistrationMakesAPrivateSocketInAPrivateDirectory)
{
    ASSERT_EQ(reg(), 0);
    struct stat st;
    ASSERT_EQ(stat(run_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // lstat looks at the path itself, so a symbolic link to a socket would not pass.
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(reg(), EBUSY) << "a second registration on one thread";
    EXPECT_EQ(unreg_ipc_handler(), 0);
    EXPECT_NE(lstat(sock.c_str(), &st), 0) << "socket file left behind";
    EXPECT_EQ(unreg_ipc_handler(), 0) << "nothing registered is fine";
    EXPECT_EQ(reg(), 0) << "registering again after unreg";
}

// The name becomes part of a path, so an empty one, a slash, a leading dot or a space is refused
// with EINVAL. The last check pairs a good name with a null table to show that the table is
// checked too.
TEST_F(IpcTest, RejectsNamesThatAreNotPlainFileNames)
{
    ipc_handler_table t = {{nullptr, nullptr, nullptr, nullptr}};
    for (const char *bad : {"", "../x", "a/b", ".hidden", "sp ace"})
        EXPECT_EQ(reg_ipc_handler(bad, &t), EINVAL) << bad;
    EXPECT_EQ(reg_ipc_handler("ok", nullptr), EINVAL);
}

TEST_F(IpcTest, StatusQueryCarriesStatusOutputAndKeepAlive)
{
    ASSERT_EQ(load_keepalive_resource(), 0);
    // Registers the module with a limit of 300 s, the figure expected in the keep-alive line
    // below.
    ASSERT_EQ(reg_module("mem_scan", 300), 0);
    ASSERT_EQ(reg(), 0);
    test_response r = ask(KVO_IPC_STATUS_QUERY, 0, nullptr);
    // Unloaded before the first ASSERT on the response, so a failure there cannot leave the
    // resource loaded for later tests.
    unload_keepalive_resource();
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "recv_succ");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // handler's text must come first and the keep-alive part after it.
    EXPECT_EQ(r.status_text.rfind("mem_scan:MEMTROJANS\nscan_sum: [7]\nscan_threat_num: [2]\n"
                                  "scan_fail_num: [1]\n",
                                  0),
              0u)
        << r.status_text;
    EXPECT_NE(r.status_text.find("keep-alive:\n"), std::string::npos);
    EXPECT_NE(r.status_text.find("mem_scan: last stamp 0 s ago, limit 300 s, ok"),
              std::string::npos)
        << r.status_text;
    EXPECT_EQ(status_output("m", "%s", "%s", "x", "y"), -1) << "no query under way";
}

TEST_F(IpcTest, CommandsWithAndWithoutMessage)
{
    ASSERT_EQ(reg(), 0);
    // The replies follow cmd_handler: 3, 5 and 6 succeed, and 7 is above 6, so it returns status 1
    // with "error cmd". Null and "" are both present because the header tells them apart.
    struct {
        uint32_t cmd;
        const char *msg;
        int32_t status;
        const char *reply;
    } cases[] = {
        {3, "0x10", 0, "recv_succ"},
        {5, "{\"pCommand\":\"a b\",\"pFilePath\":\"/bin/x\"}", 0, "recv_succ"},
        {6, nullptr, 0, "recv_succ"},
        {7, "", 1, "error cmd"},
    };
    for (auto &k : cases) {
        test_response r = ask(KVO_IPC_COMMAND, k.cmd, k.msg);
        ASSERT_TRUE(r.got) << k.cmd;
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.text, k.reply);
        EXPECT_EQ(g_h.last_cmd, k.cmd);
        // Command 6 sends no message and must arrive as null; command 7 sends a message of length
        // 0 and must arrive as an empty string, not null.
        EXPECT_EQ(g_h.last_msg_null, k.msg == nullptr) << k.cmd;
        EXPECT_EQ(g_h.last_msg, k.msg ? k.msg : "");
        EXPECT_EQ(g_h.second_answer_rc, -1) << "a request is answered once";
    }
    /* The routing values of a finished request, or forged ones, find nothing. */
    EXPECT_EQ(obx_ipc_response(g_h.a, g_h.b, g_h.c, 0, "late", 4), -1);
    // The pointers are made up and point at nothing, so they have to be compared with known
    // requests and never followed.
    EXPECT_EQ(obx_ipc_response((void *)0x1234, (void *)0x5678, 9, 0, "x", 1), -1);
}

// The default handler answers in place of a test function, so this covers the table's first slot,
// which the other tests fill but do not call.
TEST_F(IpcTest, StatusChangeIsAnsweredByTheDefaultHandler)
{
    ASSERT_EQ(reg(), 0);
    test_response r = ask(KVO_IPC_STATUS_CHANGE, 1, nullptr);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "recv_succ");
}

// A client must not wait forever for a reply nobody sends. A null slot gives KVO_IPC_NO_HANDLER,
// and a handler that returns without answering gives KVO_IPC_NO_REPLY.
TEST_F(IpcTest, MissingHandlerAndMissingAnswerStillAnswer)
{
    ASSERT_EQ(reg(0, 1), 0);
    test_response r = ask(KVO_IPC_STATUS_QUERY, 0, nullptr);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, KVO_IPC_NO_HANDLER);

    g_h.answer = 0;
    r = ask(KVO_IPC_COMMAND, 1, nullptr);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, KVO_IPC_NO_REPLY);
    // Only the command counts: the query had no handler to run.
    EXPECT_EQ(g_h.calls, 1);
}

// Each case breaks one rule of the frame and must get KVO_IPC_BAD_FRAME and then a closed
// connection. After a bad header the server cannot know where the next request would begin.
TEST_F(IpcTest, BadFramesAreAnsweredAndClosed)
{
    ASSERT_EQ(reg(), 0);
    struct {
        const char *what;
        kvo_ipc_req_hdr h;
        const char *body;
    } cases[] = {
        {"magic", test_header(KVO_IPC_COMMAND, 1, nullptr), nullptr},
        {"version", test_header(KVO_IPC_COMMAND, 1, nullptr), nullptr},
        {"type", test_header(9, 1, nullptr), nullptr},
        {"length without message", test_header(KVO_IPC_COMMAND, 1, nullptr), "abcde"},
        {"NUL inside", test_header(KVO_IPC_COMMAND, 1, "ab\0cd"), "ab\0cd"},
    };
    // Cases 0, 1, 3 and 4 are spoiled here, starting from valid headers. Case 2 needs nothing
    // more, as its type 9 is already wrong.
    cases[0].h.magic = 0x11223344;
    cases[1].h.version = 2;
    cases[3].h.msg_len = 5;
    // test_header measured the text with strlen and stopped at the NUL, giving 2. The length is
    // set to the full 5 bytes so that the NUL lies inside the message.
    cases[4].h.msg_len = 5;
    for (auto &k : cases) {
        int fd = test_connect(sock);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(test_send_raw(fd, &k.h, sizeof k.h), 0);
        if (k.body)
            test_send_raw(fd, k.body, 5);
        test_response r = test_wait_response(fd);
        ASSERT_TRUE(r.got) << k.what;
        EXPECT_EQ(r.status, KVO_IPC_BAD_FRAME) << k.what;
        EXPECT_TRUE(test_wait_eof(fd)) << k.what;
        close(fd);
    }
    // All five frames were stopped before dispatch.
    EXPECT_EQ(g_h.calls, 0);
    EXPECT_TRUE(logged(OBX_LOG_WARN, "bad request frame"));
}

TEST_F(IpcTest, OversizeRequestIsRefusedFromItsHeader)
{
    ASSERT_EQ(reg(), 0);
    int fd = test_connect(sock);
    kvo_ipc_req_hdr h = test_header(KVO_IPC_COMMAND, 5, nullptr);
    h.has_msg = 1;
    // One byte over the limit. As no body is sent, a server that waited for it before judging the
    // length would never answer.
    h.msg_len = KVO_IPC_MAX_MSG + 1;
    ASSERT_EQ(test_send_raw(fd, &h, sizeof h), 0); /* the body never follows */
    test_response r = test_wait_response(fd);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, KVO_IPC_TOO_LARGE);
    EXPECT_TRUE(test_wait_eof(fd));
    close(fd);

    /* The limit itself is allowed. */
    std::string big(KVO_IPC_MAX_MSG, 'x');
    fd = test_connect(sock);
    // has_msg is still 1 from above, so only the length changes for the request at the limit.
    h.msg_len = KVO_IPC_MAX_MSG;
    ASSERT_EQ(test_send_raw(fd, &h, sizeof h), 0);
    /* Sending 64 KiB may not fit the socket buffer at once: pump meanwhile. */
    size_t off = 0;
    // The reader runs on this same thread, so a blocking send into a full buffer would wait
    // forever. MSG_DONTWAIT fails instead, and the pump then lets the server drain what has been
    // sent.
    while (off < big.size()) {
        ssize_t w = send(fd, big.data() + off, big.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0)
            off += (size_t)w;
        else
            test_pump();
    }
    r = test_wait_response(fd);
    close(fd);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, 0);
    // The size shows that the message arrived whole and was not cut at the limit.
    EXPECT_EQ(g_h.last_msg.size(), (size_t)KVO_IPC_MAX_MSG);
}

TEST_F(IpcTest, ClientLeavingMidRequestDoesNotDisturbTheNext)
{
    ASSERT_EQ(reg(), 0);
    kvo_ipc_req_hdr h = test_header(KVO_IPC_COMMAND, 3, "12345");
    /* Half a header, then a header and half the message. */
    for (size_t cut : {sizeof h / 2, sizeof h + 2}) {
        int fd = test_connect(sock);
        std::string bytes((const char *)&h, sizeof h);
        bytes += "12345";
        ASSERT_EQ(test_send_raw(fd, bytes.data(), cut), 0);
        // The first round of pumps lets the server take in the partial bytes, the second lets it
        // notice the close. Closing at once would hide the state under test.
        for (int i = 0; i < 20; i++)
            test_pump();
        close(fd);
        for (int i = 0; i < 20; i++)
            test_pump();
    }
    EXPECT_EQ(g_h.calls, 0);
    EXPECT_TRUE(logged(OBX_LOG_DEBUG, "client left in the middle of a request"));
    // A complete request on a new connection shows that nothing of the broken ones was left
    // behind.
    test_response r = ask(KVO_IPC_COMMAND, 6, nullptr);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, 0);
}

TEST_F(IpcTest, ClientGoneBeforeDispatchIsDropped)
{
    ASSERT_EQ(reg(), 0);
    int fd = test_connect(sock);
    ASSERT_EQ(test_send_request(fd, KVO_IPC_COMMAND, 6, nullptr), 0);
    uv_loop_t *loop = (uv_loop_t *)cl_ev_thread_loop();
    for (int64_t start = test_real_ms(); kvo_ipc_queued_requests() == 0 && test_waiting(start);)
        uv_run(loop, UV_RUN_NOWAIT);
    ASSERT_EQ(kvo_ipc_queued_requests(), 1);
    close(fd);
    test_pump(); /* the handler runs; its answer fails quietly */
    EXPECT_EQ(g_h.calls, 1);
    test_response r = ask(KVO_IPC_COMMAND, 6, nullptr);
    EXPECT_TRUE(r.got);
}

TEST_F(IpcTest, RequestsSentBackToBackOnOneConnectionAreAnsweredInTurn)
{
    ASSERT_EQ(reg(), 0);
    kvo_ipc_req_hdr h1 = test_header(KVO_IPC_COMMAND, 6, "one");
    kvo_ipc_req_hdr h2 = test_header(KVO_IPC_COMMAND, 7, nullptr);
    std::string bytes((const char *)&h1, sizeof h1);
    bytes += "one";
    bytes.append((const char *)&h2, sizeof h2);
    int fd = test_connect(sock);
    ASSERT_EQ(test_send_raw(fd, bytes.data(), bytes.size()), 0); /* one write */
    std::string got;
    const size_t want = 2 * (sizeof(kvo_ipc_resp_hdr) + 9);
    for (int64_t start = test_real_ms(); got.size() < want && test_waiting(start);) {
        test_pump();
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, (size_t)n);
        else
            poll(nullptr, 0, 1);
    }
    close(fd);
    ASSERT_EQ(got.size(), want);
    kvo_ipc_resp_hdr r1, r2;
    memcpy(&r1, got.data(), sizeof r1);
    memcpy(&r2, got.data() + sizeof r1 + 9, sizeof r2);
    EXPECT_EQ(r1.status, 0);
    EXPECT_EQ(got.substr(sizeof r1, 9), "recv_succ");
    EXPECT_EQ(r2.status, 1);
    EXPECT_EQ(got.substr(2 * sizeof r1 + 9, 9), "error cmd");
    EXPECT_EQ(g_h.calls, 2);
}

TEST_F(IpcTest, HandlersRunOnlyInsidePumps)
{
    ASSERT_EQ(reg(), 0);
    int fd = test_connect(sock);
    ASSERT_EQ(test_send_request(fd, KVO_IPC_COMMAND, 6, nullptr), 0);
    /* Socket I/O alone reads and queues, never dispatches. */
    uv_loop_t *loop = (uv_loop_t *)cl_ev_thread_loop();
    for (int64_t start = test_real_ms(); kvo_ipc_queued_requests() == 0 && test_waiting(start);)
        uv_run(loop, UV_RUN_NOWAIT);
    for (int i = 0; i < 50; i++)
        uv_run(loop, UV_RUN_NOWAIT);
    EXPECT_EQ(kvo_ipc_queued_requests(), 1);
    EXPECT_EQ(g_h.calls, 0);
    test_pump();
    EXPECT_EQ(g_h.calls, 1);
    EXPECT_EQ(kvo_ipc_queued_requests(), 0);
    test_response r = test_wait_response(fd);
    EXPECT_TRUE(r.got);
    close(fd);
}

TEST_F(IpcTest, HandlerThatPumpsDispatchesTheNextRequestNested)
{
    ASSERT_EQ(reg(), 0);
    g_h.pump_inside = 5; /* both requests answer, then pump */
    int fd1 = test_connect(sock);
    int fd2 = test_connect(sock);
    ASSERT_EQ(test_send_request(fd1, KVO_IPC_COMMAND, 5, "{}"), 0);
    ASSERT_EQ(test_send_request(fd2, KVO_IPC_COMMAND, 5, "{}"), 0);
    uv_loop_t *loop = (uv_loop_t *)cl_ev_thread_loop();
    for (int64_t start = test_real_ms(); kvo_ipc_queued_requests() < 2 && test_waiting(start);)
        uv_run(loop, UV_RUN_NOWAIT);
    ASSERT_EQ(kvo_ipc_queued_requests(), 2);
    test_pump();
    ASSERT_EQ(g_h.depth_at_call.size(), 2u);
    EXPECT_EQ(g_h.depth_at_call[0], 1);
    EXPECT_EQ(g_h.depth_at_call[1], 2) << "second request was not dispatched inside the first";
    /* Both were answered at once, before the handlers went on. */
    test_response r1 = test_wait_response(fd1);
    test_response r2 = test_wait_response(fd2);
    EXPECT_TRUE(r1.got);
    EXPECT_TRUE(r2.got);
    close(fd1);
    close(fd2);
}

// The reply has to leave, the connection has to close and the socket file has to go, although the
// call to unregister comes from inside a dispatch.
TEST_F(IpcTest, HandlerMayUnregisterItself)
{
    ASSERT_EQ(reg(), 0);
    g_h.unreg_inside = 6;
    int fd = test_connect(sock);
    ASSERT_EQ(test_send_request(fd, KVO_IPC_COMMAND, 6, nullptr), 0);
    test_response r = test_wait_response(fd);
    EXPECT_TRUE(r.got) << "the answer went out before the handler unregistered";
    EXPECT_TRUE(test_wait_eof(fd));
    close(fd);
    struct stat st;
    EXPECT_NE(lstat(sock.c_str(), &st), 0);
}

// Stands in for another owner of the socket path. It returns void because ASSERT needs that, so
// the descriptor goes out through out_fd, which keeps the caller's value when a check fails.
void bind_at(const std::string &path, int listen_too, int *out_fd)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof sa), 0);
    if (listen_too) {
        ASSERT_EQ(listen(fd, 1), 0);
    }
    *out_fd = fd;
}

TEST_F(IpcTest, StaleSocketIsReplacedButALiveOneOrAFileIsNot)
{
    // Made by hand because the foreign socket is bound before any registration has created the
    // directories.
    ASSERT_EQ(mkdir((root + "/var").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(run_dir.c_str(), 0700), 0);

    int live = -1;
    bind_at(sock, 1, &live); /* another process serving the name */
    // Something listens on the path, so registering must fail and leave the other server's socket
    // alone.
    EXPECT_EQ(reg(), EADDRINUSE);
    // Closing a bound Unix socket does not remove its file. Connecting to it now fails, which is
    // what marks it as stale and lets reg() replace it.
    close(live); /* its file stays: now stale */

    ASSERT_EQ(reg(), 0);
    test_response r = ask(KVO_IPC_COMMAND, 6, nullptr);
    EXPECT_TRUE(r.got);
    ASSERT_EQ(unreg_ipc_handler(), 0);

    int fd = open(sock.c_str(), O_CREAT | O_WRONLY, 0600);
    close(fd);
    EXPECT_EQ(reg(), EEXIST) << "a regular file must not be deleted";
    struct stat st;
    EXPECT_EQ(lstat(sock.c_str(), &st), 0);
}

TEST_F(IpcTest, PeerOfAnotherUserIsRefusedAndLogged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    ASSERT_EQ(reg(), 0);
    /* Open the path for the test, so only the peer check stands in the way. */
    chmod(root.c_str(), 0755);
    chmod((root + "/var").c_str(), 0755);
    chmod(run_dir.c_str(), 0755);
    chmod(sock.c_str(), 0666);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int fd = test_connect(sock);
        if (fd < 0)
            _exit(11);
        struct timeval tv = {(time_t)(TEST_WAIT_MS / 1000), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        kvo_ipc_req_hdr h = test_header(KVO_IPC_COMMAND, 6, nullptr);
        test_send_raw(fd, &h, sizeof h);
        kvo_ipc_resp_hdr rh;
        size_t got = 0;
        while (got < sizeof rh) {
            ssize_t n = recv(fd, (char *)&rh + got, sizeof rh - got, 0);
            if (n <= 0)
                _exit(12);
            got += (size_t)n;
        }
        _exit(rh.status == KVO_IPC_REFUSED ? 0 : 13);
    }
    /* Served until the child has its answer and exits; a child that never
     * exits is killed at the deadline and fails the test. */
    int status = -1;
    bool exited = false;
    for (int64_t start = test_real_ms(); !exited && test_waiting(start);) {
        test_pump();
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (!exited)
            poll(nullptr, 0, 1);
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(exited) << "the client of another user never ended";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(g_h.calls, 0);
    EXPECT_TRUE(logged(OBX_LOG_WARN, "uid 65534"));
    EXPECT_TRUE(logged(OBX_LOG_WARN, ("pid " + std::to_string(pid)).c_str()));
}

} // namespace
