/* The running executable's directory and the installation root. */
#include "platform/install_root.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <limits.h>
#include <string.h>

#include <mutex>

#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

static std::once_flag s_exe_once;
static char s_exe[PATH_MAX]; /* empty: the link could not be read */

#ifdef _WIN32
/* A path separator: Windows takes both. */
static bool is_sep(char c) { return c == '/' || c == '\\'; }

/* Length of the root part that a parent never goes above: "C:\\" (3),
 * "C:" (2), "\\" (1), or 0 for a relative path. */
static size_t root_length(const char *path, size_t len)
{
    if (len >= 2 && path[1] == ':')
        return len >= 3 && is_sep(path[2]) ? 3 : 2;
    return len >= 1 && is_sep(path[0]) ? 1 : 0;
}

/* The module file name in the ANSI code page, the plugin's text encoding. */
static void read_exe_link(void)
{
    DWORD n = GetModuleFileNameA(nullptr, s_exe, sizeof s_exe);
    if (n == 0 || n >= sizeof s_exe || root_length(s_exe, n) == 0)
        s_exe[0] = 0;
}
#else
static bool is_sep(char c) { return c == '/'; }

static size_t root_length(const char *path, size_t len) { return len >= 1 && path[0] == '/'; }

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
#endif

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
    size_t root = root_length(path, len);
    while (len > root && len > 1 && is_sep(path[len - 1]))
        len--; /* "/a/b/" names the same directory as "/a/b" */
    size_t slash = len;
    while (slash > 0 && !is_sep(path[slash - 1]))
        slash--;
    if (slash == 0)
        return -1;
    size_t cut = slash - 1;
    while (cut > 0 && is_sep(path[cut - 1]))
        cut--;
    if (cut < root)
        return copy_out(path, root, out, size); /* the root is its own parent */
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
