/* The executable a process runs is examined through /proc/PID/exe, never
 * through its path text: a FIFO swapped in at the path never blocks a check,
 * a process in another mount namespace is judged by its own file, and a
 * deleted or replaced executable is accepted and identified as it runs. */
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "pipeline_fixture.h"
#include "proc_exec.h"

extern char **environ;

namespace {

struct stat stat_of(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

std::string exe_link(uint32_t pid)
{
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

class ExecImage : public Pipeline {
protected:
    void SetUp() override
    {
        Pipeline::SetUp();
        ASSERT_EQ(start_pipeline(), 0);
        std::filesystem::create_directories(file_in_root("files"));
        /* Children started now are two hours old on both clocks. */
        kvo_clock_use_virtual(boot_now_ms() + 7200000, (int64_t)time(nullptr) + 7200, 0);
    }
    /* Starts argv (argv[0] is the program) and returns once it runs:
     * posix_spawn returns after the exec. The child is killed and reaped
     * by the fixture. */
    uint32_t spawn(const std::vector<std::string> &argv)
    {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
        if (pid > 0)
            children.push_back(pid);
        return (uint32_t)pid;
    }
    std::string copy_sleep(const std::string &rel)
    {
        std::string path = file_in_root(rel);
        std::filesystem::copy_file(k_sleep_path, path,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(path.c_str(), 0755);
        return path;
    }
};

/* One check of each kind against the child, the path being swapped with a
 * FIFO meanwhile. */
struct race_counts {
    int image_ok = 0;      /* check_process_exec accepted the image */
    int filter_ok = 0;     /* filter_process accepted the record */
    int same_identity = 0; /* the image's status was that of the program */
    int path_regular = 0;  /* check_exec_file(path) met the program */
    int path_other = 0;    /* ... met the FIFO */
};

TEST_F(ExecImage, FifoSwappedAtThePathNeverBlocksACheck)
{
    /* A local user owns the directory of a running program and swaps its
     * path with a FIFO in a loop. A check that looks the path up and then
     * opens it would open the FIFO and wait for a writer for good. */
    std::string prog = copy_sleep("files/prog");
    std::string fifo = file_in_root("files/swap");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct stat image = stat_of(prog);
    uint32_t child = spawn({prog, "300"});
    ASSERT_GT(child, 0u);
    process_info rec = make_record(child, prog + " 300", prog);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            if (syscall(SYS_renameat2, AT_FDCWD, prog.c_str(), AT_FDCWD, fifo.c_str(),
                        RENAME_EXCHANGE) == 0)
                swaps++;
        }
    });
    const int k_checks = 3000;
    std::packaged_task<race_counts()> task([&] {
        race_counts n;
        for (int i = 0; i < k_checks; i++) {
            n.image_ok += check_process_exec(child, prog.c_str()) == 0;
            n.filter_ok += filter_process(&rec) == 0;
            struct stat st;
            n.same_identity += get_process_exec_status(child, &st) == 0 &&
                               st.st_ino == image.st_ino && st.st_dev == image.st_dev &&
                               st.st_mtime == image.st_mtime;
            (check_exec_file(prog.c_str()) == 0 ? n.path_regular : n.path_other)++;
        }
        return n;
    });
    std::future<race_counts> done = task.get_future();
    std::thread checker(std::move(task));

    /* Watchdog: should a check block on the FIFO, give it a writer and the
     * bytes it waits for, so that the test fails instead of hanging. */
    bool blocked = false;
    while (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        blocked = true;
        stop = true;
        for (const std::string &p : {prog, fifo}) {
            int fd = open(p.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) {
                struct stat st;
                if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
                    (void)!write(fd, "\x7f" "ELF", 4);
                close(fd);
            }
        }
    }
    stop = true;
    swapper.join();
    checker.join();
    EXPECT_FALSE(blocked) << "a check blocked on the FIFO";
    race_counts n = done.get();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(n.image_ok, k_checks);
    EXPECT_EQ(n.filter_ok, k_checks);
    EXPECT_EQ(n.same_identity, k_checks);
    EXPECT_EQ(n.path_regular + n.path_other, k_checks);
    RecordProperty("swaps", (int)swaps.load());
    RecordProperty("path_checks_on_the_fifo", n.path_other);
}

TEST_F(ExecImage, ProcessInAnotherMountNamespaceIsJudgedByItsOwnFile)
{
    /* The host has a script at the path; in the child's own mount
     * namespace a program is bound over it, and that is what runs (as in a
     * container, whose /usr/bin is not the host's). */
    std::string prog = file_in_root("files/server");
    write_file("files/server", "#!/bin/sh\nexit 0\n");
    chmod(prog.c_str(), 0755);
    std::string real = copy_sleep("files/real_server");
    const time_t k_image_mtime = 1234567890;
    struct utimbuf times = {k_image_mtime, k_image_mtime};
    ASSERT_EQ(utime(real.c_str(), &times), 0);
    struct stat image = stat_of(real);

    std::string unshare = test_find_program("unshare"), sh = test_find_program("sh");
    if (unshare.empty() || sh.empty())
        GTEST_SKIP() << "no unshare or sh on PATH";
    uint32_t child = spawn({unshare, "-m", "--propagation", "private", sh, "-c",
                            "mount --bind \"$0\" \"$1\" && exec \"$1\" 300", real, prog});
    ASSERT_GT(child, 0u);
    /* Wait (real time) until the program runs in its namespace, or the
     * child gave up: no namespace could be made here. */
    bool running = false;
    for (int i = 0; i < 1000 && !running; i++) {
        struct stat st;
        running = get_process_exec_status(child, &st) == 0 && st.st_ino == image.st_ino &&
                  st.st_dev == image.st_dev;
        int status = 0;
        if (!running && waitpid((pid_t)child, &status, WNOHANG) == (pid_t)child) {
            children.pop_back();
            GTEST_SKIP() << "cannot make a mount namespace here (unshare -m exited with "
                         << status << ")";
        }
        if (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running) << "the namespaced program did not start";

    /* The host's file at the path is no executable; the process's is. */
    EXPECT_EQ(check_exec_file(prog.c_str()), -1);
    process_info rec = make_record(child, prog + " 300", prog);
    EXPECT_EQ(filter_process(&rec), 0);

    /* The identity carries the namespace's file time, not the host's. */
    ASSERT_EQ(add_proc_to_cache(&scan_queue, &rec), 0);
    repeat_batch &batch = scan_queue.repeat_cache;
    batch.start = batch.end = 0;
    build_repeat_cache(scan_queue.scan_cache, &batch);
    ASSERT_EQ(batch.end, 1);
    EXPECT_EQ(batch.proc[0].has_facts, 1u);
    EXPECT_EQ(batch.proc[0].modify_time, (uint32_t)k_image_mtime);
    EXPECT_EQ(batch.proc[0].proc_crc,
              make_proc_crc(rec.cmd_line, rec.path, (uint32_t)k_image_mtime));
    EXPECT_EQ(count_prefix("get file["), 0);
}

struct gone_case {
    const char *name;
    bool replace; /* a new file renamed over the path (a package upgrade) */
};

TEST_F(ExecImage, DeletedOrReplacedExecutableIsAcceptedAndIdentifiedAsItRuns)
{
    const gone_case cases[] = {{"deleted", false}, {"replaced", true}};
    int arg = 310;
    for (const gone_case &c : cases) {
        log.clear();
        std::string prog = copy_sleep(std::string("files/daemon_") + c.name);
        const time_t k_old_mtime = 1500000000;
        struct utimbuf times = {k_old_mtime, k_old_mtime};
        ASSERT_EQ(utime(prog.c_str(), &times), 0);
        uint32_t child = spawn({prog, std::to_string(arg++)});
        ASSERT_GT(child, 0u);
        if (c.replace) {
            write_file(std::string("files/daemon_") + c.name + ".new", "\x7f" "ELF new build");
            ASSERT_EQ(rename((prog + ".new").c_str(), prog.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(prog.c_str()), 0);
        }
        /* The path as the capture plugin gives it: the kernel's text. */
        std::string path = exe_link(child);
        EXPECT_EQ(path, prog + " (deleted)") << c.name;
        process_info rec = make_record(child, "daemon " + std::to_string(arg), path);

        EXPECT_EQ(filter_process(&rec), 0) << c.name;

        /* Scanned once, stored under the identity of the running image;
         * the next batch finds it in the cache. */
        scans.clear();
        ASSERT_EQ(add_proc_to_cache(&scan_queue, &rec), 0);
        scan_queue.repeat_cache.start = scan_queue.repeat_cache.end = 0;
        scan_once(&scan_queue);
        ASSERT_EQ(scans.size(), 1u) << c.name;
        uint32_t crc = make_proc_crc(rec.cmd_line, rec.path, (uint32_t)k_old_mtime);
        EXPECT_EQ(cache_rows().count(crc), 1u) << c.name;

        ASSERT_EQ(add_proc_to_cache(&scan_queue, &rec), 0);
        repeat_batch &batch = scan_queue.repeat_cache;
        batch.start = batch.end = 0;
        build_repeat_cache(scan_queue.scan_cache, &batch);
        ASSERT_EQ(batch.end, 1);
        EXPECT_EQ(batch.proc[0].proc_crc, crc) << c.name;
        EXPECT_EQ(filter_repeat_proc(&batch), 0);
        EXPECT_EQ(batch.proc[0].repeat, 1u) << c.name;
        process_info drop;
        fifo_pop(scan_queue.scan_cache, &drop, PROC_INFO_SIZE);

        EXPECT_EQ(count_prefix("get file["), 0) << c.name;
        for (const test_log_line &l : log.lines())
            EXPECT_NE(l.level, 0) << c.name << ": " << l.text;
    }
}

TEST_F(ExecImage, PathFormRefusesWhatIsNotARegularFile)
{
    /* The path form resolves the name once and never opens a non-regular
     * file: a FIFO without a writer (which would block), a device. */
    std::string fifo = file_in_root("files/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = file_in_root("files/link_to_fifo");
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    for (const std::string &p : {fifo, link, std::string("/dev/null"), file_in_root("files")})
        EXPECT_EQ(check_exec_file(p.c_str()), -1) << p;
    EXPECT_EQ(count_prefix("get file["), 0);
    /* A symlink to an executable is followed, as a path lookup does. */
    std::string elf_link = file_in_root("files/link_to_sleep");
    ASSERT_EQ(symlink(k_sleep_path, elf_link.c_str()), 0);
    EXPECT_EQ(check_exec_file(elf_link.c_str()), 0);
}

} // namespace
