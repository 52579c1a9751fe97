/* Reading a small settings or status file the way kvo-ctl must: never
 * blocking on a FIFO, a regular file only, within a size limit. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kvo_ctl.h"

int ctl_read_file(const std::string &path, const ctl_read_opts &opts, std::string &out,
                  std::string &err)
{
    /* O_NONBLOCK: a FIFO put in the file's place must not hold kvo-ctl;
     * the checks are made on the opened descriptor, so nothing can be
     * swapped in between a check and the read. */
    out.clear();
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (opts.follow_links ? 0 : O_NOFOLLOW);
    std::string refusal = std::string("; ") + opts.refusal;
    int fd = open(path.c_str(), flags);
    if (fd < 0) {
        int rc = errno;
        err = rc == ELOOP && !opts.follow_links ? path + " is a symbolic link" + refusal
                                                : "cannot read " + path + ": " + strerror(rc);
        return rc;
    }
    std::string limit = opts.limit_name != nullptr
                            ? std::string(opts.limit_name) + " (" + std::to_string(opts.max) + ")"
                            : std::to_string(opts.max);
    std::string larger = opts.limit_name != nullptr ? std::string(opts.limit_name)
                                                    : std::to_string(opts.max) + " bytes";
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = errno;
        err = "cannot read " + path + ": " + strerror(rc);
    } else if (!S_ISREG(st.st_mode)) {
        rc = EINVAL;
        err = path + " is not a regular file" + refusal;
    } else if ((uint64_t)st.st_size > opts.max) {
        rc = EFBIG;
        err = path + " has " + std::to_string((long long)st.st_size) + " bytes, more than " +
              limit + refusal;
    }
    char buf[4096];
    while (rc == 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = errno;
            err = "cannot read " + path + ": " + strerror(rc);
            break;
        }
        if (n == 0)
            break;
        out.append(buf, (size_t)n);
        if (out.size() > opts.max) { /* grew while being read */
            rc = EFBIG;
            err = path + " is larger than " + larger + refusal;
        }
    }
    close(fd);
    if (rc != 0)
        out.clear();
    return rc;
}

int ctl_read_regular(const std::string &path, size_t max, std::string &out, std::string &err)
{
    ctl_read_opts opts = {max, 0, nullptr, "not reading it"};
    return ctl_read_file(path, opts, out, err);
}
