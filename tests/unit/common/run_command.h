/* A shell command run to its end: its exit status and what it wrote on
 * stdout (stderr as the command line redirects it). */
#ifndef KVO_TEST_COMMON_RUN_COMMAND_H
#define KVO_TEST_COMMON_RUN_COMMAND_H

#include <stdio.h>
#include <sys/wait.h>

#include <string>

struct command_result {
    int status; /* the exit status; -1 when it did not exit (a signal) or did not run */
    std::string out;
};

inline command_result run_command(const std::string &cmd)
{
    command_result r = {-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

#endif
