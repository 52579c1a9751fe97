#include "md_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#ifdef _WIN32
#include <filesystem>
#include <windows.h>
#else
#include <ftw.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/proc_read.h"
#endif

/* The victim driver is Linux's (fork, /proc); the Windows tests drive
 * md_victim_win through md_victim_win.h. */
#ifndef _WIN32
bool md_victim_start(md_victim *v)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // dup2 leaves close-on-exec off on the copies, so stdin and stdout survive the exec while
        // the original pipe ends close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(MD_VICTIM_PATH, MD_VICTIM_PATH, (char *)nullptr);
        // _exit skips the exit handlers and stdio buffers inherited from the parent;
        // remove_test_dir would otherwise delete the parent's directory.
        _exit(127);
    }
    // While the parent held out[1], a dead victim would never give end of file and md_victim_cmd
    // would block in read.
    close(in[0]);
    close(out[1]);
    v->pid = pid;
    v->to_child = in[1];
    v->from_child = out[0];
    // An empty command writes nothing and only reads the greeting; a failed exec shows up here as
    // "error".
    return md_victim_cmd(v, "") == "ready";
}

/* After its answer the victim still runs for a moment (stdio, the loop back
 * to its read), and writes its stack and buffers meanwhile: a scan in that
 * moment sees windows that the next scan sees changed. Once it is blocked in
 * its read of stdin it writes nothing until the next command. That is the
 * event waited for: /proc/PID/syscall names the call a blocked task is in
 * and its arguments ("running" while it runs), the state says it sleeps.
 * However long a busy machine keeps the victim from running, it is waited
 * for; the deadline only ends a hung test, and the command then fails. */
static const int64_t VICTIM_SETTLE_MS = 120000;

static int64_t real_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static bool blocked_reading_stdin(pid_t pid)
{
    char path[64], text[256];
    snprintf(path, sizeof path, "/proc/%d/syscall", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = 0;
    long nr = -1;
    unsigned long long arg0 = 1;
    return sscanf(text, "%ld 0x%llx", &nr, &arg0) == 2 && nr == SYS_read && arg0 == 0;
}

static bool wait_victim_asleep(pid_t pid)
{
    for (int64_t start = real_ms(); real_ms() - start < VICTIM_SETTLE_MS;) {
        kvo_proc_stat st;
        bool have = kvo_read_proc_stat((uint32_t)pid, &st) == 0;
        if ((!have && kill(pid, 0) != 0) || (have && (st.state == 'Z' || st.state == 'X')))
            return true; /* gone: nothing left to settle */
        if (have && st.state == 'S' && blocked_reading_stdin(pid))
            return true;
        usleep(100);
    }
    return false;
}

std::string md_victim_cmd(md_victim *v, const std::string &cmd)
{
    std::string line = cmd + "\n";
    if (!cmd.empty() && write(v->to_child, line.data(), line.size()) != (ssize_t)line.size())
        return "error";
    for (;;) {
        size_t nl = v->pending.find('\n');
        if (nl != std::string::npos) {
            std::string answer = v->pending.substr(0, nl);
            v->pending.erase(0, nl + 1);
            if (!wait_victim_asleep(v->pid)) {
                ADD_FAILURE() << "the victim never came back to its read after \"" << cmd << "\"";
                return "error";
            }
            return answer;
        }
        char buf[256];
        ssize_t n = read(v->from_child, buf, sizeof buf);
        if (n <= 0)
            return "error";
        v->pending.append(buf, (size_t)n);
    }
}

uint64_t md_victim_addr(md_victim *v, const std::string &cmd)
{
    std::string a = md_victim_cmd(v, cmd);
    return a == "error" ? 0 : strtoull(a.c_str(), nullptr, 16);
}

void md_victim_plant(md_victim *v, uint64_t addr, const std::string &marker)
{
    std::string enc;
    char h[3];
    for (unsigned char c : marker) {
        // 'A' is 0x41, and 0x41 ^ 0x5a gives "1b". The digits must be lower case, as the victim's
        // hexval takes no others.
        snprintf(h, sizeof h, "%02x", c ^ 0x5a);
        enc += h;
    }
    char a[32];
    snprintf(a, sizeof a, "%llx", (unsigned long long)addr);
    md_victim_cmd(v, std::string("plant ") + a + " " + enc);
}

bool md_victim_write(md_victim *v, uint64_t addr, const std::string &bytes)
{
    struct iovec local = {(void *)bytes.data(), bytes.size()};
    struct iovec remote = {(void *)(uintptr_t)addr, bytes.size()};
    return process_vm_writev(v->pid, &local, 1, &remote, 1, 0) == (ssize_t)bytes.size();
}

void md_victim_kill(md_victim *v)
{
    if (v->pid > 0) {
        kill(v->pid, SIGKILL);
        waitpid(v->pid, nullptr, 0);
        v->pid = -1;
    }
    if (v->to_child >= 0)
        close(v->to_child);
    if (v->from_child >= 0)
        close(v->from_child);
    v->to_child = v->from_child = -1;
    v->pending.clear();
}
#endif

std::string md_test_marker(const char *tag)
{
    /* A fixed seed: the same markers in every run, each distinct by its tag
     * and its place in the sequence. Only the test's own victims are
     * scanned, so no other process's copy can be found. */
    static std::mt19937_64 rng(0x6b766f2d6d61726bull);
    char buf[64];
    // Fixed text and digits take 22 characters, so a tag of up to 41 fits; a longer one cuts off
    // the distinguishing digits.
    snprintf(buf, sizeof buf, "KVOT-%s-%016llx", tag, (unsigned long long)rng());
    return buf;
}

static std::string g_md_test_dir;

#ifdef _WIN32
static void remove_test_dir()
{
    std::error_code ec;
    if (!g_md_test_dir.empty())
        std::filesystem::remove_all(g_md_test_dir, ec);
}

/* <temp>\md_engine_test.<pid>.<n>, the first such name that is new. */
std::string md_test_dir()
{
    if (g_md_test_dir.empty()) {
        std::filesystem::path base = std::filesystem::temp_directory_path();
        for (unsigned i = 0; g_md_test_dir.empty() && i < 100000; i++) {
            std::filesystem::path p =
                base / ("md_engine_test." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(i));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec))
                g_md_test_dir = p.string();
        }
        atexit(remove_test_dir);
    }
    return g_md_test_dir;
}
#else
static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

static void remove_test_dir()
{
    // FTW_DEPTH visits contents before their directory, which remove needs empty; FTW_PHYS deletes
    // links without following them.
    if (!g_md_test_dir.empty())
        nftw(g_md_test_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string md_test_dir()
{
    if (g_md_test_dir.empty()) {
        char tmpl[] = "/tmp/md_engine_test.XXXXXX";
        g_md_test_dir = mkdtemp(tmpl);
        atexit(remove_test_dir);
    }
    return g_md_test_dir;
}
#endif

std::string md_test_write(const std::string &name, const std::string &text)
{
    std::string path = md_test_dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

// Markers go between quotes unescaped, so they must hold no quote or backslash. meta is inserted
// as given, with its own indentation.
std::string md_test_rule(const std::string &ident, const std::vector<std::string> &markers, const std::string &meta)
{
    std::string r = "rule " + ident + " {\n";
    if (!meta.empty())
        r += "  meta:\n" + meta + "\n";
    r += "  strings:\n";
    for (size_t i = 0; i < markers.size(); i++)
        r += "    $m" + std::to_string(i) + " = \"" + markers[i] + "\"\n";
    r += "  condition:\n    any of them\n}\n";
    return r;
}

test_log g_md_log;

void md_test_logger(int32_t level, const char *file, int32_t line, const char *message)
{
    g_md_log.record(level, file, line, message);
}

int md_recorder::blocks_for(const std::string &rule_id) const
{
    int n = 0;
    for (const md_seen_block &b : blocks)
        n += b.rule_id == rule_id;
    return n;
}

int32_t md_test_record(void *context, int32_t event, void *data, void *target)
{
    md_recorder *r = (md_recorder *)context;
    // The flag is never reset here, so one event on a foreign thread marks the whole recording.
    if (std::this_thread::get_id() != r->thread)
        r->wrong_thread = true;
    if (event == MD_EVENT_BLOCK_MATCHED) {
        const md_block_event *ev = (const md_block_event *)data;
        r->blocks.push_back({ev->record->rule_id, ev->block->address, ev->block->size,
                             std::string((const char *)ev->block->data, ev->block->size)});
    } else if (event == MD_EVENT_PROGRESS) {
        r->progress++;
        if (r->on_progress != nullptr)
            r->on_progress(r);
    } else if (event == MD_EVENT_SCAN_BEGIN) {
        r->begin++;
    } else if (event == MD_EVENT_SCAN_END) {
        r->end++;
    }
    return 0;
}
