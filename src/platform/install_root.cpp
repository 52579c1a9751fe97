/* The running executable's directory and the installation root. */
#include "platform/install_root.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

static std::once_flag s_exe_once;
static char s_exe[PATH_MAX]; /* empty: the link could not be read */

/* The executable does not move while it runs, so one read serves every
 * caller; a later rename of the file would only add " (deleted)" to the
 * last component, which the directory does not contain. */
static void read_exe_link(void)
{
    ssize_t n = readlink("/proc/self/exe", s_exe, sizeof s_exe);
    if (n <= 0 || (size_t)n >= sizeof s_exe || s_exe[0] != '/') {
        s_exe[0] = 0;
        return;
    }
    s_exe[n] = 0;
}

static int copy_out(const char *s, size_t len, char *out, size_t size)
{
    if (len >= size)
        return -1;
    memcpy(out, s, len);
    out[len] = 0;
    return 0;
}

extern "C" int kvo_path_parent(const char *path, char *out, size_t size)
{
    if (!path || !out || size == 0)
        return -1;
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        len--; /* "/a/b/" names the same directory as "/a/b" */
    const char *slash = (const char *)memrchr(path, '/', len);
    if (!slash)
        return -1;
    size_t cut = (size_t)(slash - path);
    while (cut > 0 && path[cut - 1] == '/')
        cut--;
    if (cut == 0)
        return copy_out("/", 1, out, size);
    return copy_out(path, cut, out, size);
}

extern "C" int kvo_self_exe_dir(char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = 0;
    std::call_once(s_exe_once, read_exe_link);
    if (!s_exe[0] || kvo_path_parent(s_exe, out, size) != 0) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

extern "C" int kvo_install_root(char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = 0;
    char dir[PATH_MAX];
    if (kvo_self_exe_dir(dir, sizeof dir) != 0 || kvo_path_parent(dir, out, size) != 0) {
        out[0] = 0;
        return -1;
    }
    return 0;
}
