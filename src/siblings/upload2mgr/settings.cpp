/* Settings helpers of the upload plugins (see sink.h). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "platform/posix_win.h"
#endif

#include "host/obx_settings.h"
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

static int64_t read_number(ini_file *ini, const obx_setting *k)
{
    const char *section = k->section, *key = k->key;
    const char *v = upload_setting(ini, section, key, nullptr);
    if (!v)
        return k->def;
    int64_t used = k->def;
    const char *why = nullptr;
    if (obx_setting_read(k, v, k->def, &used, &why) != 0)
        OBX_LOG_CONSOLE(OBX_LOG_WARN,
                        "upload.ini: [%s] %s = \"%s\" %s (%I64d to %I64d); using %I64d", section,
                        key, v, why, (long long)k->lo, (long long)k->hi, (long long)used);
    return used;
}

int64_t upload_setting_number(ini_file *ini, const char *section, const char *key)
{
    const obx_setting *k = obx_setting_find("upload.ini", section, key);
    if (!k) {
        OBX_LOG(OBX_LOG_ERROR, "upload.ini: [%s] %s is not in the settings table", section, key);
        return 0;
    }
    return read_number(ini, k);
}

int32_t upload_check_url(ini_file *ini, const char *section, const char *key, char *err,
                         size_t err_size, char *warn, size_t warn_size)
{
    if (warn && warn_size)
        warn[0] = '\0';
    const char *v = upload_setting(ini, section, key, nullptr);
    if (!v)
        return 0;
    size_t len = strlen(v);
    if (len > UPLOAD_URL_MAX) {
        snprintf(err, err_size, "upload.ini: [%s] %s is %zu characters long, more than the %d "
                 "allowed; refused", section, key, len, UPLOAD_URL_MAX);
        return -1;
    }
    if (strncasecmp(v, "http://", 7) != 0)
        return 0;
    const char *allow = upload_setting(ini, section, "allow_plaintext", "0");
    if (strcmp(allow, "1") != 0) {
        snprintf(err, err_size, "upload.ini: [%s] %s is a plaintext http:// URL, so the token "
                 "and the data would travel in the clear; refused (use https://, or set "
                 "allow_plaintext = 1 in [%s] to accept the risk)", section, key, section);
        return -1;
    }
    if (warn && warn_size)
        snprintf(warn, warn_size, "upload.ini: [%s] %s is a plaintext http:// URL and "
                 "allow_plaintext = 1 accepts it: the token and the data travel in the clear",
                 section, key);
    return 0;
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
