/* kvo-ctl scan-pid PID: scans one process through the running agent and
 * says what the scan found, with an exit code.
 *
 * Command 3 is answered "recv_succ" after the scan whatever it found, as
 * every caller of the command gets it. What it found is in the scanner's
 * status output (block "scan_pid:", its last command-3 scans with a serial
 * number each), so kvo-ctl asks for the status before the command, to know
 * the lines that are already there, and after it, and prints the new line
 * for the pid. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <set>
#include <string>
#include <vector>

#include "host/ipc_handler.h"
#include "kvo_ctl.h"

#define SCAN_PID_TITLE "scan_pid:"

const char ctl_scan_pid_help[] =
    "Sends command 3: the scanner scans the process at once (without the filters\n"
    "and the scan cache) and answers after the scan. kvo-ctl then prints what the\n"
    "scan found, one line:\n"
    "  pid N: matched: RULE:SCORE,...; reported (or: not reported again, when\n"
    "         the detection was reported within filter_interval_time)\n"
    "  pid N: clean: scanned, no rule matched\n"
    "  pid N: no such process: ...   (said at once, without asking the agent,\n"
    "                                 when no process has the pid)\n"
    "  pid N: not scannable: WHY     (a kernel thread, a zombie, no access to its\n"
    "                                 memory, a scan that did not finish)\n\n"
    "Exit codes: 0 clean, 1 matched (as kvo-scan's), 8 no such process,\n"
    "9 not scannable, 10 the scan ran but its outcome was not found in the\n"
    "agent's status; 3 to 6 as for every verb (agent not running, refused,\n"
    "IPC error, busy).\n";

namespace {

/* The text of one bracketed field "NAME [VALUE]" at p; the position after
 * it, or null. last: the value runs to the line's final ']'. */
const char *field(const char *p, const char *end, const char *name, std::string &value, int last)
{
    size_t n = strlen(name);
    if ((size_t)(end - p) < n + 2 || strncmp(p, name, n) != 0 || p[n] != ' ' || p[n + 1] != '[')
        return nullptr;
    p += n + 2;
    const char *close = nullptr;
    if (last) {
        if (end == p || end[-1] != ']')
            return nullptr;
        close = end - 1;
    } else {
        close = (const char *)memchr(p, ']', (size_t)(end - p));
        if (close == nullptr || close + 1 >= end || close[1] != ' ')
            return nullptr;
    }
    value.assign(p, (size_t)(close - p));
    return last ? end : close + 2;
}

int whole_number(const std::string &t, long long lo, long long hi, long long &out)
{
    if (t.empty() || t.size() > 11)
        return -1;
    char *e = nullptr;
    errno = 0;
    long long v = strtoll(t.c_str(), &e, 10);
    if (errno != 0 || *e != '\0' || v < lo || v > hi || !(t[0] == '-' || (t[0] >= '0' && t[0] <= '9')))
        return -1;
    out = v;
    return 0;
}

int parse_line(const char *p, const char *end, ctl_scan_outcome &o)
{
    std::string pid, serial;
    long long v;
    p = field(p, end, "pid", pid, 0);
    if (p)
        p = field(p, end, "serial", serial, 0);
    if (p)
        p = field(p, end, "outcome", o.word, 0);
    if (p)
        p = field(p, end, "detail", o.detail, 1);
    if (!p)
        return -1;
    if (whole_number(pid, INT32_MIN, INT32_MAX, v) != 0)
        return -1;
    o.pid = (int32_t)v;
    if (whole_number(serial, 1, UINT32_MAX, v) != 0)
        return -1;
    o.serial = (uint32_t)v;
    return 0;
}

const char *word_text(const std::string &word)
{
    if (word == "matched")
        return "matched";
    if (word == "clean")
        return "clean";
    if (word == "no_such_process")
        return "no such process";
    if (word == "not_scannable")
        return "not scannable";
    return word.c_str();
}

/* The status output through a status query; CTL_OK or the request's code. */
int status_text(const ctl_context &ctx, std::string &out)
{
    ctl_answer a;
    int rc = ctl_request_answer(ctx, KVO_IPC_STATUS_QUERY, 0, nullptr, &a);
    if (rc != CTL_OK) {
        if (rc == CTL_HANDLER_FAILED)
            fprintf(stderr, "kvo-ctl: the status query was answered with status %d: %s\n",
                    (int)a.status, a.text.c_str());
        return rc;
    }
    out.swap(a.status_text);
    return CTL_OK;
}

} // namespace

std::vector<ctl_scan_outcome> ctl_scan_outcomes(const std::string &status_text, int32_t pid)
{
    std::vector<ctl_scan_outcome> out;
    int in_block = 0;
    size_t pos = 0;
    while (pos < status_text.size()) {
        size_t nl = status_text.find('\n', pos);
        size_t stop = nl == std::string::npos ? status_text.size() : nl;
        const char *p = status_text.data() + pos, *end = status_text.data() + stop;
        if ((size_t)(end - p) == strlen(SCAN_PID_TITLE) &&
            strncmp(p, SCAN_PID_TITLE, strlen(SCAN_PID_TITLE)) == 0) {
            in_block = 1;
        } else if (in_block) {
            ctl_scan_outcome o;
            if (parse_line(p, end, o) != 0)
                in_block = strncmp(p, "pid [", 5) == 0; /* a line of the block, broken */
            else if (o.pid == pid)
                out.push_back(o);
        }
        pos = stop + 1;
    }
    return out;
}

int ctl_scan_exit(const std::string &word)
{
    if (word == "clean")
        return CTL_OK;
    if (word == "matched")
        return CTL_SCAN_MATCHED;
    if (word == "no_such_process")
        return CTL_NO_SUCH_PROCESS;
    if (word == "not_scannable")
        return CTL_NOT_SCANNABLE;
    return CTL_NO_OUTCOME;
}

std::string ctl_scan_line(const ctl_scan_outcome &o)
{
    std::string line = "pid " + std::to_string(o.pid) + ": " + word_text(o.word);
    if (!o.detail.empty())
        line += ": " + o.detail;
    return line;
}

int ctl_scan_pid_outcome(const ctl_context &ctx, int32_t pid, ctl_scan_outcome &outcome)
{
    std::string before;
    int rc = status_text(ctx, before);
    if (rc != CTL_OK)
        return rc;
    std::set<uint32_t> seen;
    for (const ctl_scan_outcome &o : ctl_scan_outcomes(before, pid))
        seen.insert(o.serial);

    char msg[16];
    snprintf(msg, sizeof msg, "%d", (int)pid);
    ctl_answer reply;
    rc = ctl_request_answer(ctx, KVO_IPC_COMMAND, 3, msg, &reply);
    if (rc == CTL_HANDLER_FAILED)
        fprintf(stderr, "kvo-ctl: command 3 was answered with status %d: %s\n", (int)reply.status,
                reply.text.c_str());
    if (rc != CTL_OK)
        return rc;

    std::string after;
    rc = status_text(ctx, after);
    if (rc != CTL_OK)
        return rc;
    const ctl_scan_outcome *found = nullptr;
    std::vector<ctl_scan_outcome> now = ctl_scan_outcomes(after, pid);
    for (const ctl_scan_outcome &o : now)
        if (seen.count(o.serial) == 0)
            found = &o; /* the newest */
    if (found == nullptr) {
        fprintf(stderr, "kvo-ctl: pid %d was scanned (the agent answered \"%s\"), but its "
                        "outcome is not in the agent's status; see the plugin's log: "
                        "%s/var/log/agent/mem_scan/mem_scan.log\n",
                (int)pid, reply.text.c_str(), ctx.root.c_str());
        return CTL_NO_OUTCOME;
    }
    outcome = *found;
    return CTL_OK;
}

int ctl_scan_pid(const ctl_context &ctx, int32_t pid)
{
    /* A pid no process has is said at once: the scanner would answer it
     * only between two of its passes. */
#ifdef _WIN32
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
    bool gone = h == NULL && GetLastError() == ERROR_INVALID_PARAMETER;
    if (h != NULL)
        CloseHandle(h);
#else
    bool gone = kill((pid_t)pid, 0) != 0 && errno == ESRCH;
#endif
    if (gone) {
        printf("pid %d: no such process\n", (int)pid);
        return CTL_NO_SUCH_PROCESS;
    }
    ctl_scan_outcome found;
    int rc = ctl_scan_pid_outcome(ctx, pid, found);
    if (rc != CTL_OK)
        return rc;
    printf("%s\n", ctl_scan_line(found).c_str());
    return ctl_scan_exit(found.word);
}
