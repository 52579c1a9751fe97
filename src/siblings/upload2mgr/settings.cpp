/* Settings helpers of the upload plugins (see sink.h). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/obxbase.h"
#include "sink.h"

// Reads settings with a fallback, and one-line secrets from files. A null ini, a missing key and
// an empty value all give the default, and the integer reader builds on that lookup before it
// parses and clamps.
const char *upload_setting(ini_file *ini, const char *section, const char *key, const char *def)
{
    const char *v = ini ? ini_file_get(ini, section, key) : nullptr;
    return (v && *v) ? v : def;
}

int64_t upload_setting_int(ini_file *ini, const char *section, const char *key, int64_t def,
                           int64_t lo, int64_t hi)
{
    const char *v = upload_setting(ini, section, key, nullptr);
    if (!v)
        return def;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(v, &end, 10);
    // Text that is not wholly a number gives the default, while a number out of range is clamped:
    // for timeout_ms, "10s" gives 10000 and "50" gives 100.
    if (errno != 0 || end == v || *end != '\0')
        return def;
    if (n < lo)
        return lo;
    if (n > hi)
        return hi;
    return n;
}

int32_t upload_read_secret_file(const char *path, char *out, size_t size, char *why,
                                size_t why_size)
{
    if (!path || !*path || !out || size == 0) {
        snprintf(why, why_size, "no secret file named");
        return -1;
    }
    struct stat st;
    int fail = OBX_READ_OK;
    int fd = obx_open_regular(path, OBX_READ_NOFOLLOW, &st, &fail);
    // For a size of 512 this admits up to 513 bytes: 511 characters and a CR LF ending.
    if (fd < 0 || (size_t)st.st_size >= size + 2) {
        snprintf(why, why_size, "secret file %s: %s", path,
                 fail == OBX_READ_OPEN ? strerror(errno) : "not a regular file of sane size");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0) {
        snprintf(why, why_size, "secret file %s: %s", path, strerror(errno));
        return -1;
    }
    out[n] = '\0';
    // Cuts at the first line end, so an editor's final newline does not become part of the secret.
    out[strcspn(out, "\r\n")] = '\0';
    if (out[0] == '\0') {
        snprintf(why, why_size, "secret file %s is empty", path);
        return -1;
    }
    return 0;
}
