/* Reading a small settings or status file the way kvo-ctl must: never
 * blocking on a FIFO, a regular file only, within a size limit. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "host/obxbase.h"
#include "kvo_ctl.h"

// Leaves the open, type and size checks to obx_read_regular and turns its failure kind into a
// message worded by the caller's options. On success the result is 0 and out holds the whole text;
// otherwise out stays empty, err is set and the errno value is returned. ctl_read_regular is the
// short form, with symbolic links refused and no named limit.
int ctl_read_file(const std::string &path, const ctl_read_opts &opts, std::string &out,
                  std::string &err)
{
    out.clear();
    std::string refusal = std::string("; ") + opts.refusal;
    struct stat st;
    int fail = OBX_READ_OK;
    size_t len = 0;
    char *text = obx_read_regular(path.c_str(), opts.follow_links ? 0 : OBX_READ_NOFOLLOW, opts.max,
                                  &len, &st, &fail);
    if (text) {
        out.assign(text, len);
        free(text);
        return 0;
    }
    // Saved first: the string building below may allocate and change errno.
    int rc = errno;
    std::string limit = opts.limit_name != nullptr
                            ? std::string(opts.limit_name) + " (" + std::to_string(opts.max) + ")"
                            : std::to_string(opts.max);
    switch (fail) {
    case OBX_READ_OPEN:
        // ELOOP means "the path is a link" only when links are refused; with follow_links it comes
        // from a chain of links and gets the plain system text.
        err = rc == ELOOP && !opts.follow_links ? path + " is a symbolic link" + refusal
                                                : "cannot read " + path + ": " + strerror(rc);
        break;
    case OBX_READ_NOT_REGULAR:
        err = path + " is not a regular file" + refusal;
        break;
    case OBX_READ_TOO_BIG:
        err = path + " has " + std::to_string((long long)st.st_size) + " bytes, more than " +
              limit + refusal;
        break;
    case OBX_READ_GREW:
        err = path + " is larger than " +
              (opts.limit_name != nullptr ? std::string(opts.limit_name)
                                          : std::to_string(opts.max) + " bytes") +
              refusal;
        break;
    default:
        err = "cannot read " + path + ": " + strerror(rc);
        break;
    }
    return rc;
}

int ctl_read_regular(const std::string &path, size_t max, std::string &out, std::string &err)
{
    ctl_read_opts opts = {max, 0, nullptr, "not reading it"};
    return ctl_read_file(path, opts, out, err);
}
