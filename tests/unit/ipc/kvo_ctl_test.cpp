/* kvo-ctl: the switch file rewrite, usage and exit codes, and whole
 * exchanges with a registration served by this test process. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "host/cl_ev.h"
#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "host/obxipc.h"
#include "ipc_internal.h"
#include "ipc_test_client.h"
#include "kvo_ctl.h"
#include "platform/win32.h"

namespace {

// The reference text of the switch file, with both flags at 1. Switching off must change just
// those two digits, and switching back on must give this text again byte for byte.
const char k_agreed[] =
    "[module_switch]\n"
    "; 1: the switch is in force; 0: ignored, every module runs\n"
    "in_force = 1\n"
    "; 0: the flag \"mem_scan\" applies; 1: the flag \"mem_scan_alt\" applies\n"
    "mode = 0\n"
    "mem_scan = 1\n"
    "mem_scan_alt = 1\n";

// Each row is a whole file before and after, compared byte for byte. Two rows show where new text
// goes: a missing key lands behind the last key of its section, before the blank line, and a
// missing section goes to the end, after the unfinished last line has been given its newline.
TEST(CtlSwitchApply, ChangesOnlyTheTwoFlags)
{
    struct {
        const char *what;
        const char *in;
        int value;
        const char *out;
    } cases[] = {
        {"agreed format", k_agreed, 0,
         "[module_switch]\n"
         "; 1: the switch is in force; 0: ignored, every module runs\n"
         "in_force = 1\n"
         "; 0: the flag \"mem_scan\" applies; 1: the flag \"mem_scan_alt\" applies\n"
         "mode = 0\n"
         "mem_scan = 0\n"
         "mem_scan_alt = 0\n"},
        /* Text after a value is part of it for the settings reader: it goes. */
        {"crlf and spacing kept, trailing text replaced", "[module_switch]\r\nmem_scan=0 ; off\r\n  mem_scan_alt =\t0\r\n", 1,
         "[module_switch]\r\nmem_scan=1\r\n  mem_scan_alt =\t1\r\n"},
        {"same key elsewhere untouched", "[other]\nmem_scan = 1\n[module_switch]\nmem_scan = 1\nmem_scan_alt = 1\n", 0,
         "[other]\nmem_scan = 1\n[module_switch]\nmem_scan = 0\nmem_scan_alt = 0\n"},
        {"commented-out key untouched", "[module_switch]\n;mem_scan = 1\nmem_scan = 1\nmem_scan_alt = 1\n", 0,
         "[module_switch]\n;mem_scan = 1\nmem_scan = 0\nmem_scan_alt = 0\n"},
        {"missing key added inside the section", "[module_switch]\nmem_scan = 1\n\n[next]\nx = 1\n", 0,
         "[module_switch]\nmem_scan = 0\nmem_scan_alt = 0\n\n[next]\nx = 1\n"},
        {"missing section appended", "; host switches\n[other]\nx = 1", 1,
         "; host switches\n[other]\nx = 1\n\n[module_switch]\nmem_scan = 1\nmem_scan_alt = 1\n"},
        {"empty file", "", 0, "[module_switch]\nmem_scan = 0\nmem_scan_alt = 0\n"},
    };
    for (auto &k : cases)
        EXPECT_EQ(ctl_switch_apply(k.in, k.value), k.out) << k.what;
}

// The third argument is returned when the key is not found in [module_switch]. With -1 as that
// default, a key that is absent or in another section can be told from a real 0.
TEST(CtlSwitchApply, ReadsKeysOfTheSectionOnly)
{
    EXPECT_EQ(ctl_switch_key(k_agreed, "in_force", -1), 1);
    EXPECT_EQ(ctl_switch_key("[module_switch]\nin_force = 0\n", "in_force", -1), 0);
    EXPECT_EQ(ctl_switch_key("[x]\nin_force = 0\n", "in_force", -1), -1);
}

// code is the exit status, or -1 when the program was ended by a signal or had to be killed.
struct run_result {
    int code = -1;
    std::string out, err;
};

/* Runs kvo-ctl with the arguments; pumps this thread's loop meanwhile, so a
 * registration made here answers it, and calls each_pass (when given) after
 * every pump. A kvo-ctl still running after TEST_WAIT_MS is killed (code -1). */
run_result run_ctl(const std::string &dir, std::vector<std::string> args,
                   std::function<void()> each_pass = nullptr)
{
    std::string out = dir + "/ctl.out", err = dir + "/ctl.err";
    unlink(out.c_str()); /* each_pass may look at them: never the last run's */
    unlink(err.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv;
        argv.push_back((char *)KVO_CTL_PATH);
        for (auto &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(KVO_CTL_PATH, argv.data());
        _exit(127);
    }
    run_result r;
    int status = 0;
    int done = 0;
    for (int64_t start = test_real_ms(); !done && test_waiting(start);) {
        test_pump();
        if (each_pass)
            each_pass();
        if (waitpid(pid, &status, WNOHANG) == pid) {
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            done = 1;
            break;
        }
        poll(nullptr, 0, 1);
    }
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// The message of the last command, or "(null)" when the request had none, which keeps that case
// apart from an empty message.
std::string g_last_msg;
// Set to 0 to make cmd_handler return without answering. SetUp puts it back to 1.
int g_answer = 1;

// Adds one sum and answers with "recv_succ", so a status run should print the answer first, then
// "mem_scan:MEMTROJANS" and "scan_sum: [3]".
int query_handler(void *a, void *b, uint32_t c)
{
    status_output("mem_scan", "mem_scan:%s\n", "scan_sum: [%I64u]\n", "MEMTROJANS", (uint64_t)3);
    return obx_ipc_response(a, b, c, 0, "recv_succ", 9);
}

// Stores the message before deciding on the answer, so a test can inspect what kvo-ctl sent even
// when the reply is held back.
int cmd_handler(void *a, void *b, uint32_t c, uint32_t cmd, const char *msg)
{
    g_last_msg = msg ? msg : "(null)";
    if (!g_answer)
        return 0;
    if (cmd > 6)
        return obx_ipc_response(a, b, c, 1, "error cmd", 9);
    return obx_ipc_response(a, b, c, 0, "recv_succ", 9);
}

class CtlTest : public ::testing::Test {
protected:
    std::string root;
    test_log log; /* filled by the tests that install it */
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvo-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        obx_set_root(root.c_str());
        g_answer = 1;
        g_last_msg.clear();
    }
    void TearDown() override
    {
        unreg_ipc_handler();
        cl_event_loop();
        log.remove();
        kvo_clock_set(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void serve()
    {
        ipc_handler_table t = {{(void *)handle_obx_status_change_default, (void *)query_handler,
                                (void *)cmd_handler, nullptr}};
        ASSERT_EQ(reg_ipc_handler("sc_hdl", &t), 0);
    }
    run_result ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--root", root, "--timeout", "100"});
        return run_ctl(root, args);
    }
};

// Three ways for the agent to be absent, all with exit code CTL_NOT_RUNNING: no socket file, a
// socket file nobody listens on, and scanning switched off, where the message adds the reason.
TEST_F(CtlTest, NoAgentMeansExitThreeWithAClearMessage)
{
    run_result r = ctl({"status"});
    EXPECT_EQ(r.code, CTL_NOT_RUNNING);
    EXPECT_NE(r.err.find("kvo-agent is not running (no socket at " + root +
                         "/var/run/sc_hdl.sock)"),
              std::string::npos)
        << r.err;

    /* A socket file left by a dead agent: connection refused, same answer. */
    serve();
    unreg_ipc_handler();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s/var/run/sc_hdl.sock", root.c_str());
    // Bound but never put into the listening state, then closed: the file remains, and a connect
    // to it is refused.
    ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof sa), 0);
    close(fd);
    EXPECT_EQ(ctl({"cmd", "6"}).code, CTL_NOT_RUNNING);

    /* Switched off, the plugin (and its socket) is gone: kvo-ctl says why. */
    ASSERT_EQ(mkdir((root + "/config").c_str(), 0755), 0);
    EXPECT_EQ(ctl({"switch", "mem_scan", "off"}).code, CTL_OK);
    r = ctl({"status"});
    EXPECT_EQ(r.code, CTL_NOT_RUNNING);
    EXPECT_NE(r.err.find("memory scanning is switched off"), std::string::npos) << r.err;
}

// Nothing is served here, so a bad command line has to be found before the socket is tried;
// otherwise the code would be CTL_NOT_RUNNING.
TEST_F(CtlTest, UsageErrorsExitTwo)
{
    // Covers a missing or unknown verb, missing, extra or malformed arguments, the number 0 where
    // a process or a timeout is expected, and rescan with --cmd but no --path.
    std::vector<std::vector<std::string>> bad = {
        {},
        {"bogus"},
        {"cmd"},
        {"cmd", "abc"},
        {"cmd", "1", "m", "extra"},
        {"switch", "mem_scan", "maybe"},
        {"switch", "other", "on"},
        {"scan-pid", "0"},
        {"scan-pid", "12x"},
        {"rescan", "--cmd", "x"},
        {"status", "extra"},
        {"--timeout", "0", "status"},
    };
    for (auto &args : bad) {
        // run_ctl instead of ctl(), so the arguments stand alone and the first row really is an
        // empty command line.
        run_result r = run_ctl(root, args);
        std::string joined;
        for (auto &a : args)
            joined += a + " ";
        EXPECT_EQ(r.code, CTL_USAGE) << joined;
    }
    EXPECT_EQ(run_ctl(root, {"--help"}).code, CTL_OK);
    run_result h = run_ctl(root, {"rescan", "--help"});
    EXPECT_EQ(h.code, CTL_OK);
    EXPECT_NE(h.out.find("--cmd TEXT --path PATH"), std::string::npos);
}

TEST_F(CtlTest, ExchangesWithALiveRegistration)
{
    serve();
    run_result r = ctl({"status"});
    EXPECT_EQ(r.code, CTL_OK) << r.err;
    /* The words first; the scanner's protocol output after them. */
    EXPECT_EQ(r.out.rfind("kvo-agent: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nscanning: on\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nscanner's status output:\nrecv_succ\nmem_scan:MEMTROJANS\nscan_sum: [3]\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("keep-alive:"), std::string::npos);

    r = ctl({"cmd", "7"});
    EXPECT_EQ(r.code, CTL_HANDLER_FAILED);
    EXPECT_EQ(r.out, "error cmd\n");

    r = ctl({"cmd", "0x3", "1234"});
    EXPECT_EQ(r.code, CTL_OK);
    EXPECT_EQ(g_last_msg, "1234");

    r = ctl({"print-config"});
    EXPECT_EQ(r.code, CTL_OK);
    EXPECT_NE(r.out.find(root + "/var/log/agent/mem_scan/mem_scan.log"), std::string::npos);

    r = ctl({"scan-all"});
    EXPECT_EQ(g_last_msg, "(null)");

    const char *cmdline = "sh -c \"echo \\\\x\"";
    r = ctl({"rescan", "--cmd", cmdline, "--path", "/bin/sh"});
    EXPECT_EQ(r.code, CTL_OK);
    cJSON *o = cJSON_Parse(g_last_msg.c_str());
    ASSERT_NE(o, nullptr) << g_last_msg;
    EXPECT_STREQ(cJSON_GetObjectItem(o, "pCommand")->valuestring, cmdline);
    EXPECT_STREQ(cJSON_GetObjectItem(o, "pFilePath")->valuestring, "/bin/sh");
    cJSON_Delete(o);

    g_answer = 0;
    r = ctl({"cmd", "5", "not json"});
    EXPECT_EQ(r.code, CTL_IPC_ERROR);
    EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;
}

// Follows the file through off, on and a fresh start: the operator's own line and the mode must
// survive, and a file that is gone must be created.
TEST_F(CtlTest, SwitchRewritesTheFileInPlaceOfTheOld)
{
    std::string cfg = root + "/config";
    ASSERT_EQ(mkdir(cfg.c_str(), 0755), 0);
    std::string path = cfg + "/module_switch.ini";
    {
        std::ofstream f(path);
        // The stream closes at the end of this block, so the text is on disk before kvo-ctl reads
        // it.
        f << k_agreed << "; operator's note\n";
    }
    // A mode different from the 0600 and 0755 used elsewhere here, so finding 0640 afterwards
    // shows that it was carried over to the new content.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    run_result r = ctl({"switch", "mem_scan", "off"});
    EXPECT_EQ(r.code, CTL_OK) << r.err;
    std::string text = read_file(path);
    EXPECT_EQ(text, ctl_switch_apply(std::string(k_agreed) + "; operator's note\n", 0));
    EXPECT_NE(text.find("; operator's note"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    /* No temporary file left behind. */
    int entries = 0;
    // ls -A also lists names that begin with a dot, so a hidden temporary file would be counted.
    // The count is written to the root, outside the listed directory, and does not add to itself.
    std::string ls = "ls -A '" + cfg + "' | wc -l > '" + root + "/n'";
    ASSERT_EQ(system(ls.c_str()), 0);
    entries = atoi(read_file(root + "/n").c_str());
    EXPECT_EQ(entries, 1);

    EXPECT_EQ(ctl({"switch", "mem_scan", "on"}).code, CTL_OK);
    // Both flags were 1 at the start, so off and on again must restore the file exactly.
    EXPECT_EQ(read_file(path), std::string(k_agreed) + "; operator's note\n");

    /* A missing file is written in the agreed format. */
    unlink(path.c_str());
    EXPECT_EQ(ctl({"switch", "mem_scan", "off"}).code, CTL_OK);
    // With no file to start from, the result is the reference text, comments included, with both
    // flags set to 0.
    EXPECT_EQ(read_file(path), ctl_switch_apply(k_agreed, 0));
}

} // namespace

namespace {

/* 64 connections held open: kvo-ctl is answered busy, says so, retries and
 * is answered once the idle deadline has closed them. Given too short a
 * timeout it gives up with its own exit code. */
TEST_F(CtlTest, BusyAgentIsRetriedUntilAnsweredOrTheTimeout)
{
    kvo_clock_use_virtual(5000000, 1700000000, 0);
    log.install();
    serve();
    std::string sock = root + "/var/run/sc_hdl.sock";
    std::vector<int> held;
    for (int i = 0; i < KVO_IPC_MAX_CONNS; i++) {
        held.push_back(test_connect(sock));
        ASSERT_GE(held.back(), 0);
    }
    for (int i = 0; i < 5; i++)
        test_pump();

    run_result r = run_ctl(root, {"--root", root, "--timeout", "1", "status"});
    EXPECT_EQ(r.code, CTL_BUSY) << r.err;
    EXPECT_NE(r.err.find("stayed busy for 1 s"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    EXPECT_EQ(log.count_containing("answered busy"), 1);

    /* The deadline passes once kvo-ctl has said it was told busy. */
    int advanced = 0;
    r = run_ctl(root, {"--root", root, "--timeout", "100", "status"}, [&] {
        if (!advanced && read_file(root + "/ctl.err").find("kvo-agent is busy") != std::string::npos) {
            kvo_clock_advance(KVO_IPC_IDLE_DEADLINE_MS);
            advanced = 1;
        }
    });
    EXPECT_EQ(r.code, CTL_OK) << r.err;
    EXPECT_TRUE(advanced);
    EXPECT_NE(r.err.find("kvo-agent is busy"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\nscanner's status output:\nrecv_succ\nmem_scan:MEMTROJANS\n"),
              std::string::npos)
        << r.out;
    for (int fd : held)
        close(fd);
}

} // namespace

namespace {

/* The switch file is read without blocking and only when it is a plain
 * file of a sane size; anything else is refused with a message. */
TEST(CtlSwitchRead, RefusesWhatIsNotAPlainSwitchFile)
{
    char tmpl[] = "/tmp/kvo-ctlr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string fifo = dir + "/fifo.ini", zero = dir + "/zero.ini", big = dir + "/big.ini",
                plain = dir + "/plain.ini";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The link leads to a device that never reaches an end of file, so the check must look at what
    // the link points to and not just at the name.
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    {
        std::ofstream f(big);
        // One byte over the limit. The content is all comment characters, so only the size can be
        // the reason for refusing it.
        f << std::string(CTL_SWITCH_MAX_BYTES + 1, ';');
        std::ofstream g(plain);
        g << k_agreed;
    }
    struct {
        std::string path;
        int rc;
        const char *says;
    } cases[] = {
        {fifo, EINVAL, "is not a regular file"},
        {zero, EINVAL, "is not a regular file"},
        {big, EFBIG, "more than a module switch file"},
        {dir + "/missing.ini", ENOENT, "cannot read"},
        {plain, 0, ""},
    };
    for (auto &k : cases) {
        std::string text, err;
        EXPECT_EQ(ctl_switch_read(k.path, text, err), k.rc) << k.path;
        // For the plain file the expected text is "", which find reports at position 0, so that
        // row puts no condition on the message.
        EXPECT_NE(err.find(k.says), std::string::npos) << k.path << ": " << err;
        // On failure the text must stay empty, so a caller cannot take part of a refused file for
        // its content.
        EXPECT_EQ(text, k.rc ? "" : k_agreed) << k.path;
        // Zero for all rows, for two reasons: a file that cannot be read does not count as
        // switched off, and the plain one has its flags at 1.
        EXPECT_EQ(ctl_switch_says_off(k.path), 0) << k.path;
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

/* A FIFO in place of the switch file: switch refuses it and leaves it, and
 * status (which reads the file when the agent is not running) does not
 * wait on it. */
TEST_F(CtlTest, FifoInPlaceOfTheSwitchFileBlocksNeitherVerb)
{
    ASSERT_EQ(mkdir((root + "/config").c_str(), 0755), 0);
    std::string path = root + "/config/module_switch.ini";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    run_result r = ctl({"switch", "mem_scan", "off"});
    EXPECT_EQ(r.code, CTL_IPC_ERROR);
    EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
    struct stat st;
    // lstat does not open the file, so the check itself cannot block on the FIFO.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    // Nothing is served, so status turns to the switch file for a reason. It must still end with
    // CTL_NOT_RUNNING; a hang would be killed by run_ctl and show up as -1.
    r = ctl({"status"});
    EXPECT_EQ(r.code, CTL_NOT_RUNNING) << r.err;
}

} // namespace
