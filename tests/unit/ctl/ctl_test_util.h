/* Shared bits of the kvo-ctl tests: a scratch tree, files, a spool writer
 * and a run of the real program. */
#ifndef KVO_CTL_TEST_UTIL_H
#define KVO_CTL_TEST_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "spool.h"

/* A root with var/upload. */
struct ctl_tmp : tmp_dir {
    ctl_tmp() : tmp_dir("ctl_test") { std::filesystem::create_directories(path + "/var/upload"); }
    /* Without a name this is the upload directory itself, with no trailing slash; up("a") is the
       path of a in it. */
    std::string up(const std::string &n = "") const { return path + "/var/upload" + (n.empty() ? "" : "/" + n); }
};

/* The stream is closed on return, so the text is in the file before the caller's next step. */
inline void put_file(const std::string &p, const std::string &text, bool append = false)
{
    std::ofstream f(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    f << text;
}

/* An envelope as the scanner packages it, with the event in "message". */
inline std::string envelope(uint64_t seq, const std::string &event_json,
                            const std::string &time = "2024-05-01 10:00:00")
{
    std::string esc;
    for (char c : event_json) {
        /* The event becomes a JSON string inside JSON, so quotes and backslashes get one more
           backslash: {"a":1} turns into {\"a\":1}. Nothing else is escaped, so event_json must
           hold no raw control characters. */
        if (c == '"' || c == '\\')
            esc += '\\';
        esc += c;
    }
    return "{\"send_time\":\"" + time + "\",\"host_uuid\":\"u\",\"seq_id\":\"" +
           std::to_string(seq) + "\",\"app_name\":\"zuld-windows\",\"message\":\"" + esc + "\"}";
}

/* path and rules are pasted in unescaped: path must already be valid inside a JSON string, and
   rules is empty or a comma-separated list of objects. */
inline std::string detection(int pid, const std::string &path, const std::string &rules)
{
    return "{\"event_id\":\"MEM_DETECTION\",\"process_id\":" + std::to_string(pid) +
           ",\"process_path\":\"" + path + "\",\"rules\":[" + rules + "]}";
}

inline spool *open_events_spool(const std::string &dir, uint32_t seg_bytes = 1u << 20)
{
    spool_limits l{64u << 20, seg_bytes, 1u << 20};
    char why[256] = "";
    return spool_open(dir.c_str(), "events", &l, why, sizeof why);
}

inline void spool_text(spool *s, const std::string &t)
{
    spool_append(s, t.data(), (uint32_t)t.size());
}

struct ctl_run {
    /* Stays -1 when the program timed out or was ended by a signal. */
    int code = -1;
    std::string out, err;
};

/* Starts kvo-ctl with args, output to files under dir; returns its pid. */
inline pid_t ctl_start(const std::string &dir, const std::vector<std::string> &args)
{
    std::string out = dir + "/ctl.out", err = dir + "/ctl.err";
    pid_t pid = fork();
    /* If the exec fails, the child leaves with _exit, so it neither returns into the test code nor
       flushes buffers copied from the parent. 127 then shows up as the exit code. */
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv{(char *)KVO_CTL_PATH};
        for (auto &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(KVO_CTL_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

/* Waits (generously: this says whether, not how fast) until pred holds. */
inline bool wait_for(const std::function<bool()> &pred, int seconds = 30)
{
    /* 200 sleeps of 5 ms make a second, so the default is 6000 tries. */
    for (int i = 0; i < seconds * 200; i++) {
        if (pred())
            return true;
        struct timespec ts = {0, 5000000L};
        nanosleep(&ts, nullptr);
    }
    return pred();
}

inline ctl_run ctl_finish(const std::string &dir, pid_t pid)
{
    ctl_run r;
    int status = 0;
    /* The wait ends at the first success, so a reaped child is not waited for again. On timeout it
       is killed and reaped, leaving no process behind. */
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else {
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    r.out = read_file(dir + "/ctl.out");
    r.err = read_file(dir + "/ctl.err");
    return r;
}

inline ctl_run ctl_exec(const ctl_tmp &t, std::vector<std::string> args)
{
    /* Global options go before the command; args is taken by value so the caller's list is
       unchanged. */
    args.insert(args.begin(), {"--root", t.path, "--timeout", "5"});
    return ctl_finish(t.path, ctl_start(t.path, args));
}

#endif
