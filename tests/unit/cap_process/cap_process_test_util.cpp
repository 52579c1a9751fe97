/*
 * Starts and stops real child processes and gives the tests independent values to compare with:
 * digests, resolved paths, descriptor counts and resident memory. Starting a child is a handshake
 * over a pipe, so a returned pid already runs the requested program, and the caller must later
 * hand it to stop_child or reap it. The file helpers report failure through an empty string, false
 * or -1 and leave asserting to the test.
 */
#include "cap_process_test_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

pid_t spawn_child(const std::vector<std::string> &argv, const spawn_opts &opts)
{
    // These pointers borrow the caller's strings, which outlive the exec; building the array
    // before fork keeps allocation out of the child.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    /* The pipe closes on exec, so the parent learns when the new program
     * runs, or reads the errno of a failed step. */
    int sync[2];
    if (pipe2(sync, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(sync[0]);
        close(sync[1]);
        return -1;
    }
    if (pid == 0) {
        close(sync[0]);
        int err = 0;
        if (opts.cwd != nullptr && chdir(opts.cwd) != 0)
            err = errno;
        if (err == 0 && opts.uid >= 0) {
            uid_t id = (uid_t)opts.uid;
            // Groups go first, because after setresuid the child no longer has the privilege to
            // change them.
            if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0)
                err = errno;
        }
        if (err == 0) {
            execv(args[0], args.data());
            err = errno;
        }
        ssize_t w = write(sync[1], &err, sizeof(err));
        (void)w;
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent's own write end must be closed, or the read below would never see end of file.
    close(sync[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(sync[0], &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    close(sync[0]);
    // Zero bytes means exec closed the pipe; any data is the child's errno, and that child is
    // reaped here.
    if (n > 0) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void stop_child(pid_t pid)
{
    // kill with 0 or -1 would signal the caller's process group or every process it may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

temp_dir::temp_dir()
{
    char tmpl[] = "/tmp/cap_process_test.XXXXXX";
    const char *p = mkdtemp(tmpl);
    path = p != nullptr ? p : "";
}

temp_dir::~temp_dir()
{
    if (path.empty())
        return;
    // Only direct entries are unlinked; a subdirectory would stay and make rmdir fail.
    DIR *d = opendir(path.c_str());
    if (d != nullptr) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((path + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

std::string file_md5(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    unsigned char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        EVP_DigestUpdate(ctx, buf, n);
    fclose(f);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, d, &len);
    EVP_MD_CTX_free(ctx);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < len; ++i) {
        snprintf(hex, sizeof(hex), "%02x", d[i]);
        out += hex;
    }
    return out;
}

std::string real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    FILE *in = fopen(from.c_str(), "rb");
    if (in == nullptr)
        return false;
    FILE *out = fopen(to.c_str(), "wb");
    if (out == nullptr) {
        fclose(in);
        return false;
    }
    char buf[8192];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
        ok = ok && fwrite(buf, 1, n, out) == n;
    fclose(in);
    // fclose stands first so that it runs even after a failed write, and it reports errors of
    // buffered data.
    ok = fclose(out) == 0 && ok;
    return ok && chmod(to.c_str(), mode) == 0;
}

int count_open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;   /* the directory's own descriptor */
}

long rss_kb()
{
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return -1;
    long size = 0, resident = 0;
    int got = fscanf(f, "%ld %ld", &size, &resident);
    fclose(f);
    // The second field counts resident pages: with 4096-byte pages, 250 pages give 1000 KiB.
    return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}
