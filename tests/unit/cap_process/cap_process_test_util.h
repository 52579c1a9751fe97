/* Helpers for the capture-plugin tests: real child processes, digests of
 * files, descriptor and memory counts of this process. */
#ifndef KVO_TESTS_CAP_PROCESS_UTIL_H
#define KVO_TESTS_CAP_PROCESS_UTIL_H

#include <sys/types.h>

#include <string>
#include <vector>

struct spawn_opts {
    const char *cwd = nullptr;  /* directory the child starts in */
    int uid = -1;               /* real and effective uid to drop to (root only) */
};

/* Starts argv[0] with argv; returns once the new program runs (exec done),
 * or -1. */
pid_t spawn_child(const std::vector<std::string> &argv, const spawn_opts &opts = {});
/* Kills and reaps a child. */
void stop_child(pid_t pid);

/* A private temporary directory, removed with its files by the destructor. */
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
};

std::string file_md5(const std::string &path);   /* 32 lowercase hex, "" on error */
std::string real_path(const std::string &path);
bool copy_file(const std::string &from, const std::string &to, mode_t mode);
int count_open_fds();
long rss_kb();

#endif
