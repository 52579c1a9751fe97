/* kvo-ctl print-config, print-status, print-api: commands 0 to 2, whose
 * output the scanner writes to its log (level 2, from its debug.cpp), shown
 * on the terminal as well.
 *
 * The reply to the commands is "recv_succ" and carries nothing else, as for
 * every caller; the scanner answers after the print. So kvo-ctl notes where
 * the log ends before the command and, once answered, reads what was added
 * since (from the rotated file first when the log was rotated meanwhile)
 * and prints the block of the print: its header line and the scanner's
 * debug.cpp lines after it, up to the next header. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/ipc_handler.h"
#include "kvo_ctl.h"

/* More than this is read of what the log gained during a command. */
#define PRINT_MAX_READ (4u * 1024u * 1024u)
#define PRINT_SOURCE "debug.cpp:"
#define PRINT_HEADER_START "=====print_"

namespace {

struct log_mark {
    int found;
    dev_t dev;
    ino_t ino;
    off_t size;
};

log_mark mark_of(const std::string &path)
{
    log_mark m = {0, 0, 0, 0};
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        m = {1, st.st_dev, st.st_ino, st.st_size};
    return m;
}

/* Appends to out up to PRINT_MAX_READ bytes of the regular file at path,
 * from offset from. */
void read_from(const std::string &path, off_t from, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[65536];
        off_t off = from;
        while (out.size() < PRINT_MAX_READ) {
            ssize_t n = pread(fd, buf, sizeof buf, off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
            off += n;
        }
    }
    close(fd);
}

/* Source and message of a log line "DATE TIME L SOURCE MESSAGE". */
int split_line(const std::string &line, std::string &source, std::string &message)
{
    size_t p = 0;
    for (int i = 0; i < 3; i++) {
        p = line.find(' ', p);
        if (p == std::string::npos)
            return -1;
        p++;
    }
    size_t q = line.find(' ', p);
    if (q == std::string::npos)
        return -1;
    source = line.substr(p, q - p);
    message = line.substr(q + 1);
    return 0;
}

} // namespace

std::vector<std::string> ctl_print_block(const std::string &log_text, const char *header)
{
    std::vector<std::string> out;
    int in_block = 0;
    size_t pos = 0;
    while (pos < log_text.size()) {
        size_t nl = log_text.find('\n', pos);
        if (nl == std::string::npos)
            break; /* a line being written */
        std::string line = log_text.substr(pos, nl - pos), source, message;
        pos = nl + 1;
        if (split_line(line, source, message) != 0 ||
            source.compare(0, strlen(PRINT_SOURCE), PRINT_SOURCE) != 0)
            continue; /* another part's line, between the print's */
        if (message.compare(0, strlen(PRINT_HEADER_START), PRINT_HEADER_START) == 0) {
            if (in_block)
                break;
            in_block = message == header;
            if (in_block)
                out.push_back(message);
            continue;
        }
        /* A single-process scan's record is written from debug.cpp too. */
        if (in_block && message.compare(0, 11, "== process ") != 0)
            out.push_back(message);
    }
    return out;
}

int ctl_print_run(const ctl_context &ctx, uint32_t cmd)
{
    static const char *const headers[] = {"=====print_all_config=====",
                                          "=====print_scan_status=====",
                                          "=====print_api_info====="};
    std::string log = ctx.root + "/var/log/agent/mem_scan/mem_scan.log";
    std::string rotated = ctx.root + "/var/log/agent/mem_scan/mem_scan.1.log";
    log_mark before = mark_of(log);
    int rc = ctl_request(ctx, KVO_IPC_COMMAND, cmd, nullptr);
    if (rc != CTL_OK)
        return rc;
    log_mark after = mark_of(log);
    std::string added;
    if (before.found && after.found && before.dev == after.dev && before.ino == after.ino) {
        read_from(log, after.size >= before.size ? before.size : 0, added);
    } else {
        if (before.found) {
            log_mark old = mark_of(rotated);
            if (old.found && old.dev == before.dev && old.ino == before.ino)
                read_from(rotated, before.size, added);
        }
        read_from(log, 0, added);
    }
    std::vector<std::string> block = cmd < 3 ? ctl_print_block(added, headers[cmd])
                                             : std::vector<std::string>();
    for (const std::string &line : block)
        printf("%s\n", line.c_str());
    if (block.empty())
        printf("The output went to the plugin's log, %s, but is not in it (its log_level "
               "in config/agent.ini may be below 2)\n",
               log.c_str());
    else
        printf("The output went to the plugin's log as well: %s\n", log.c_str());
    return CTL_OK;
}
