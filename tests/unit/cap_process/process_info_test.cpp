/* _get_process_info against real processes: this test and children it
 * starts with known arguments, directories and users. */
#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cap_process.h"
#include "cap_process_test_util.h"
#include "common/host_facts.h"

namespace {

std::string user_of(uid_t uid)
{
    struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

/* A child that runs for the test's length and is always reaped. */
struct child {
    pid_t pid = -1;
    explicit child(const std::vector<std::string> &argv, const spawn_opts &opts = {})
        : pid(spawn_child(argv, opts)) {}
    ~child() { stop_child(pid); }
};

TEST(GetProcessInfo, OwnProcess)
{
    process_info info{};
    uint64_t before = (uint64_t)time(nullptr);
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)getpid(), &info));
    uint64_t after = (uint64_t)time(nullptr);

    std::string exe = real_path(KVO_BINARY_DIR "/tests/cap_process_test");
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    EXPECT_EQ(getpid(), info.pid);
    EXPECT_EQ(getppid(), info.ppid);
    EXPECT_EQ(0, info.ppid_flag);
    EXPECT_EQ(exe, info.path);
    EXPECT_EQ(std::string(cwd), info.cur_path);
    EXPECT_EQ(0, strncmp(info.cmd_line, program_invocation_name, strlen(program_invocation_name)));
    EXPECT_EQ(user_of(getuid()), info.user_name);
    EXPECT_EQ(file_md5(exe), info.md5);
    EXPECT_NE(0u, info.guid);
    EXPECT_GE(info.update_time, before);
    EXPECT_LE(info.update_time, after);
    EXPECT_NE(nullptr, strchr(info.papp_type, ':'));
    bool has_tty = isatty(0) || isatty(1) || isatty(2);
    if (!has_tty) {
        EXPECT_NE(2u, info.logon_type) << "no terminal, yet interactive";
    }
    EXPECT_TRUE(info.logon_type == 2 || info.logon_type == 4 || info.logon_type == 5);
}

TEST(GetProcessInfo, ChildWithKnownArgumentsAndDirectory)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    spawn_opts opts;
    opts.cwd = dir.path.c_str();
    const std::string sleep = test_find_program("sleep");
    ASSERT_FALSE(sleep.empty()) << "no sleep on PATH";
    child c({sleep, "30", "7"}, opts);
    ASSERT_GT(c.pid, 0);

    process_info info{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)c.pid, &info));
    std::string exe = real_path(sleep);
    EXPECT_EQ(c.pid, info.pid);
    EXPECT_EQ(getpid(), info.ppid);
    EXPECT_EQ(exe, info.path);
    EXPECT_EQ(sleep + " 30 7", info.cmd_line);
    EXPECT_EQ(real_path(dir.path), info.cur_path);
    EXPECT_EQ(user_of(getuid()), info.user_name);
    EXPECT_EQ(file_md5(exe), info.md5);
    EXPECT_EQ(32u, strlen(info.md5));

    /* The same process keeps its guid; this test process has another. */
    process_info again{}, self{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)c.pid, &again));
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)getpid(), &self));
    EXPECT_EQ(info.guid, again.guid);
    EXPECT_NE(info.guid, self.guid);
}

TEST(GetProcessInfo, UserNameIsOfTheRealUid)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to start a child as another user";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody";
    spawn_opts opts;
    opts.cwd = "/";
    opts.uid = (int)nobody->pw_uid;
    child c({test_find_program("sleep"), "30"}, opts);
    ASSERT_GT(c.pid, 0);
    process_info info{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)c.pid, &info));
    EXPECT_STREQ("nobody", info.user_name);
}

TEST(GetProcessInfo, SuccessiveChildrenGetDifferentGuids)
{
    /* Two processes never share a guid. (The second one getting the first
     * one's pid cannot be arranged here; that case is scripted in the
     * guid's own tests.) */
    uint64_t first_guid = 0;
    {
        child a({test_find_program("sleep"), "30"});
        ASSERT_GT(a.pid, 0);
        process_info info{};
        ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)a.pid, &info));
        first_guid = info.guid;
    }
    child b({test_find_program("sleep"), "30"});
    ASSERT_GT(b.pid, 0);
    process_info info{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)b.pid, &info));
    EXPECT_NE(first_guid, info.guid);
}

TEST(GetProcessInfo, GuidHoldsAcrossAFreshLoadOfThePlugin)
{
    /* Stable across agent restarts: nothing but the process's own facts
     * goes into it. The built module loaded beside this copy is another
     * instance with its own boot id read and its own caches, as a new agent
     * would have. */
    process_info info{}, again{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)getpid(), &info));
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)getpid(), &again));
    EXPECT_EQ(info.guid, again.guid);
    EXPECT_NE(0u, info.guid);
    EXPECT_EQ(0u, info.guid >> 63);

    void *h = dlopen(KVO_BINARY_DIR "/bin/kvo_cap_process.4.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    auto get = (cap_get_process_info_fn)dlsym(h, "_get_process_info");
    ASSERT_NE(nullptr, get);
    process_info fresh{};
    ASSERT_EQ(CAP_PROC_OK, get((uint32_t)getpid(), &fresh));
    dlclose(h);
    EXPECT_EQ(info.guid, fresh.guid);

    /* The boot this guid belongs to is this host's current one. */
    FILE *f = fopen("/proc/sys/kernel/random/boot_id", "r");
    if (f != nullptr) {
        char id[64] = "";
        ASSERT_EQ(1, fscanf(f, "%63s", id));
        fclose(f);
        EXPECT_STREQ(id, cap_boot_id());
    } else {
        EXPECT_EQ(0, strncmp("btime-", cap_boot_id(), 6)) << cap_boot_id();
    }
}

TEST(GetProcessInfo, LongCommandLineIsCut)
{
    std::vector<std::string> argv = {test_find_program("sleep"), "30"};
    for (int i = 0; i < 700; ++i)
        argv.push_back("0");
    child c(argv);
    ASSERT_GT(c.pid, 0);
    std::string full;
    for (const std::string &a : argv)
        full += (full.empty() ? "" : " ") + a;
    ASSERT_GT(full.size(), (size_t)PROCESS_CMD_LINE_SIZE);

    process_info info{};
    memset(&info, 'Q', sizeof(info));
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)c.pid, &info));
    EXPECT_EQ('\0', info.cmd_line[PROCESS_CMD_LINE_SIZE - 1]);
    EXPECT_EQ(full.substr(0, PROCESS_CMD_LINE_SIZE - 1), std::string(info.cmd_line));
    /* The cut does not spill into the next field. */
    EXPECT_EQ(info.user_name, user_of(getuid()));
}

TEST(GetProcessInfo, DeletedExecutableIsHashedAsItRuns)
{
    temp_dir dir;
    std::string prog = dir.path + "/prog";
    ASSERT_TRUE(copy_file(test_find_program("sleep"), prog, 0755));
    std::string digest = file_md5(prog);
    child c({prog, "30"});
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(0, unlink(prog.c_str()));

    process_info info{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)c.pid, &info));
    EXPECT_EQ(real_path(dir.path) + "/prog (deleted)", info.path);
    EXPECT_EQ(digest, info.md5);
}

TEST(GetProcessInfo, ReplacedExecutableIsHashedAsItRuns)
{
    /* A package upgrade renames a new build over the program: the path
     * names the new file, the process still runs the old one. */
    temp_dir dir;
    std::string prog = dir.path + "/daemon";
    ASSERT_TRUE(copy_file(test_find_program("sleep"), prog, 0755));
    std::string digest = file_md5(prog);
    child c({prog, "30"});
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(copy_file(test_find_program("true"), prog + ".new", 0755));
    ASSERT_EQ(0, rename((prog + ".new").c_str(), prog.c_str()));
    ASSERT_NE(digest, file_md5(prog));

    process_info info{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)c.pid, &info));
    EXPECT_EQ(real_path(dir.path) + "/daemon (deleted)", info.path);
    EXPECT_EQ(digest, info.md5);
}

TEST(GetProcessInfo, ProcessInAnotherMountNamespaceIsHashedByItsOwnFile)
{
    /* As in a container: in the child's own mount namespace another file
     * is bound over the path, and that is what runs. The host's file at
     * the path is a script; the digest is the running program's. */
    temp_dir dir;
    std::string prog = dir.path + "/server";
    std::string real = dir.path + "/real_server";
    FILE *f = fopen(prog.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\nexit 0\n", f);
    fclose(f);
    ASSERT_TRUE(copy_file(test_find_program("sleep"), real, 0755));
    struct stat image;
    ASSERT_EQ(0, stat(real.c_str(), &image));

    if (test_find_program("unshare").empty())
        GTEST_SKIP() << "no unshare on PATH";
    child c({test_find_program("unshare"), "-m", "--propagation", "private", test_find_program("sh"), "-c",
             "mount --bind \"$0\" \"$1\" && exec \"$1\" 30", real, prog});
    if (c.pid <= 0)
        GTEST_SKIP() << "unshare cannot be started here";
    /* Wait (real time) until the program runs in its namespace, or the
     * child gave up: no namespace could be made here. */
    std::string exe = "/proc/" + std::to_string(c.pid) + "/exe";
    bool running = false;
    for (int i = 0; i < 1000 && !running; i++) {
        struct stat st;
        running = stat(exe.c_str(), &st) == 0 && st.st_ino == image.st_ino && st.st_dev == image.st_dev;
        int status = 0;
        if (!running && waitpid(c.pid, &status, WNOHANG) == c.pid) {
            c.pid = -1;
            GTEST_SKIP() << "cannot make a mount namespace here (unshare -m exited with " << status << ")";
        }
        if (!running)
            usleep(10000);
    }
    ASSERT_TRUE(running) << "the namespaced program did not start";

    process_info info{};
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)c.pid, &info));
    EXPECT_EQ(file_md5(real), info.md5);
    EXPECT_NE(file_md5(prog), info.md5);
    /* The path is the process's own view of its program. */
    EXPECT_EQ(real_path(prog), info.path);
}

/* Failures: each gives its code and leaves the record zero-filled. */
struct failure_case {
    const char *name;
    pid_t (*make)(std::vector<pid_t> &cleanup);
    int32_t want;
};

pid_t reaped_child(std::vector<pid_t> &)
{
    pid_t pid = spawn_child({test_find_program("true")});
    waitpid(pid, nullptr, 0);
    return pid;
}

pid_t zombie_child(std::vector<pid_t> &cleanup)
{
    pid_t pid = spawn_child({test_find_program("true")});
    siginfo_t si;
    waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT);   /* exited, not reaped */
    cleanup.push_back(pid);
    return pid;
}

pid_t kernel_thread(std::vector<pid_t> &)
{
    return 2;   /* kthreadd */
}

pid_t pid_zero(std::vector<pid_t> &) { return 0; }
pid_t pid_above_kernel_limit(std::vector<pid_t> &) { return (pid_t)test_pid_above_max(); }
pid_t pid_too_big(std::vector<pid_t> &) { return (pid_t)0x80000000u; }

TEST(GetProcessInfo, FailureCodes)
{
    FILE *f = fopen("/proc/2/stat", "r");
    char kt[256] = "";
    if (f != nullptr) {
        size_t n = fread(kt, 1, sizeof(kt) - 1, f);
        kt[n] = '\0';
        fclose(f);
    }
    bool have_kthreadd = strstr(kt, "(kthreadd)") != nullptr;

    const failure_case cases[] = {
        {"reaped child", reaped_child, CAP_PROC_E_EXITED},
        {"zombie child", zombie_child, CAP_PROC_E_EXITED},
        {"kernel thread", kernel_thread, CAP_PROC_E_KTHREAD},
        {"pid 0", pid_zero, CAP_PROC_E_ARG},
        {"pid above the kernel's limit", pid_above_kernel_limit, CAP_PROC_E_EXITED},
        {"pid above INT32_MAX", pid_too_big, CAP_PROC_E_ARG},
    };
    for (const failure_case &fc : cases) {
        SCOPED_TRACE(fc.name);
        if (fc.make == kernel_thread && !have_kthreadd)
            continue;
        std::vector<pid_t> cleanup;
        pid_t pid = fc.make(cleanup);
        process_info info;
        memset(&info, 'Q', sizeof(info));
        EXPECT_EQ(fc.want, _get_process_info((uint32_t)pid, &info));
        if (fc.want != CAP_PROC_E_ARG) {
            process_info zero{};
            EXPECT_EQ(0, memcmp(&zero, &info, sizeof(info)));
        }
        for (pid_t p : cleanup)
            waitpid(p, nullptr, 0);
    }
    EXPECT_EQ(CAP_PROC_E_ARG, _get_process_info((uint32_t)getpid(), nullptr));
}

TEST(GetProcessInfo, ThreadIdIsNotAProcess)
{
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        tid = (pid_t)syscall(SYS_gettid);
        while (!done)
            std::this_thread::yield();
    });
    while (tid == 0)
        std::this_thread::yield();
    process_info info{};
    EXPECT_EQ(CAP_PROC_E_EXITED, _get_process_info((uint32_t)tid.load(), &info));
    done = true;
    t.join();
}

TEST(GetProcessInfo, UnreadableProcessGivesAccessCode)
{
    /* As root, ask from a child that dropped to nobody about this (root)
     * process; otherwise ask about pid 1 directly. */
    if (getuid() != 0) {
        struct stat st;
        if (stat("/proc/1", &st) != 0 || st.st_uid == getuid())
            GTEST_SKIP() << "pid 1 is ours";
        process_info info{};
        EXPECT_EQ(CAP_PROC_E_ACCESS, _get_process_info(1, &info));
        return;
    }
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody";
    uid_t uid = nobody->pw_uid;
    pid_t target = getpid();
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        int32_t rc = 99;
        if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) {
            process_info info{};
            rc = _get_process_info((uint32_t)target, &info);
        }
        ssize_t w = write(p[1], &rc, sizeof(rc));
        (void)w;
        _exit(0);
    }
    close(p[1]);
    int32_t rc = 0;
    ASSERT_EQ((ssize_t)sizeof(rc), read(p[0], &rc, sizeof(rc)));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(CAP_PROC_E_ACCESS, rc);
}

TEST(GetProcessInfo, NoDescriptorOrMemoryGrowthOverThousandsOfCalls)
{
    child c({test_find_program("sleep"), "30"});
    ASSERT_GT(c.pid, 0);
    process_info info{};
    /* Warm up: the boot id, NSS and the digest library allocate once. */
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)getpid(), &info));
    ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)c.pid, &info));
    int fds_before = count_open_fds();
    long rss_before = rss_kb();
    for (int i = 0; i < 5000; ++i) {
        /* Now and then the cache is emptied so that hashing runs too. */
        if (i % 1000 == 0)
            cap_md5_cache_clear();
        ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)getpid(), &info));
        ASSERT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)c.pid, &info));
    }
    EXPECT_EQ(fds_before, count_open_fds());
#if defined(__SANITIZE_ADDRESS__)
    /* AddressSanitizer keeps freed memory in quarantine, so RSS says
     * nothing here; its leak check at exit covers memory instead. */
    (void)rss_before;
#else
    EXPECT_LT(rss_kb() - rss_before, 4096) << "RSS grew by more than 4 MiB";
#endif
}

} // namespace
