/* The texts of /proc as the record holds them: bounded link reads, the
 * cutting of texts into the record's fixed fields, the command line and
 * the application type. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "cap_process.h"

#ifndef _WIN32
int cap_read_link_at(int dirfd, const char *name, char *buf, size_t cap)
{
    buf[0] = '\0';
    /* Links longer than the field are cut like every other text. */
    char tmp[4096];
    ssize_t n = readlinkat(dirfd, name, tmp, sizeof(tmp));
    if (n < 0)
        return -errno;
    cap_copy_text(buf, cap, tmp, (size_t)n);
    return 0;
}
#endif

void cap_copy_text(char *dst, size_t cap, const char *src, size_t len)
{
    if (cap == 0)
        return;
    if (len > cap - 1) {
        len = cap - 1;
        /* When the cut falls inside a multi-byte character (the next byte is
         * a continuation byte), drop that character whole. Bytes that are
         * not valid UTF-8 are cut where they fall. */
        size_t i = len;
        while (i > 0 && len - i < 3 && ((unsigned char)src[i] & 0xC0) == 0x80)
            --i;
        if (i < len && ((unsigned char)src[i] & 0xC0) == 0xC0)
            len = i;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
}

void cap_join_cmdline(char *dst, size_t cap, const char *raw, size_t len)
{
    /* Every argument ends with a NUL; the last one's terminator is not a
     * separator. A process that rewrote its arguments may leave trailing
     * NULs, which are not separators either. */
    while (len > 0 && raw[len - 1] == '\0')
        --len;
    char line[PROCESS_CMD_LINE_SIZE + 8];
    size_t n = len < sizeof(line) ? len : sizeof(line);
    for (size_t i = 0; i < n; ++i)
        line[i] = raw[i] == '\0' ? ' ' : raw[i];
    cap_copy_text(dst, cap, line, n);
}

void cap_app_type_from_cgroup(const char *cgroup_text, char *dst, size_t cap)
{
    /* Prefer the unified hierarchy ("0::/path"); on a v1-only host the
     * systemd hierarchy ("N:name=systemd:/path") names the same units. */
    const char *path = nullptr;
    size_t path_len = 0;
    const char *fallback = nullptr;
    size_t fallback_len = 0;
    for (const char *line = cgroup_text; *line != '\0';) {
        const char *eol = strchr(line, '\n');
        size_t line_len = eol ? (size_t)(eol - line) : strlen(line);
        const char *c1 = (const char *)memchr(line, ':', line_len);
        const char *c2 = c1 ? (const char *)memchr(c1 + 1, ':', line_len - (size_t)(c1 + 1 - line)) : nullptr;
        if (c2 != nullptr) {
            const char *p = c2 + 1;
            size_t plen = line_len - (size_t)(p - line);
            size_t ctl_len = (size_t)(c2 - c1 - 1);
            if (ctl_len == 0 && strncmp(line, "0:", 2) == 0) {
                path = p;
                path_len = plen;
            } else if (ctl_len == 12 && strncmp(c1 + 1, "name=systemd", 12) == 0) {
                fallback = p;
                fallback_len = plen;
            }
        }
        if (eol == nullptr)
            break;
        line = eol + 1;
    }
    /* A unified path of just "/" says nothing on a hybrid host. */
    if ((path == nullptr || (path_len == 1 && path[0] == '/')) && fallback != nullptr) {
        path = fallback;
        path_len = fallback_len;
    }
    char p[PROCESS_APP_TYPE_SIZE * 4];
    if (path == nullptr) {
        p[0] = '\0';
        path_len = 0;
    } else {
        if (path_len >= sizeof(p))
            path_len = sizeof(p) - 1;
        memcpy(p, path, path_len);
        p[path_len] = '\0';
    }
    const char *kind = "other";
    if (strstr(p, "docker") || strstr(p, "kubepods") || strstr(p, "containerd") ||
        strstr(p, "libpod") || strstr(p, "/lxc") || strstr(p, "machine.slice"))
        kind = "container";
    else if (strncmp(p, "/user.slice", 11) == 0)
        kind = "user";
    else if (strncmp(p, "/system.slice", 13) == 0)
        kind = "service";
    else if (strcmp(p, "/init.scope") == 0)
        kind = "system";
    char text[sizeof(p) + 16];
    size_t n = (size_t)snprintf(text, sizeof(text), "%s:%s", kind, p);
    if (n >= sizeof(text))
        n = sizeof(text) - 1;
    cap_copy_text(dst, cap, text, n);
}
