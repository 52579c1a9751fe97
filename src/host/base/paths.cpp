/* The installation root and the "@" path templates. */
#include "host/obxbase.h"
#include "platform/install_root.h"
#include "platform/win32.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

// Keeps one process-wide installation root and module directory, and expands "@" templates against
// the root. The root is found lazily on first use unless a caller sets it earlier. Setting either
// value passes the resulting module directory on to the platform layer. One mutex guards this
// state, and the helpers ending in _locked expect it to be held.
static std::mutex s_root_lock;
static char s_root[PATH_MAX];
static bool s_root_known = false;
static char s_module_dir[PATH_MAX]; /* empty: <root>/bin */

/* Parent of the directory holding the running program; "." when that is
 * not known, so the tree is looked for where the program was started. */
static void default_root(char *out, size_t size)
{
    if (kvo_install_root(out, size) != 0)
        snprintf(out, size, ".");
}

static void ensure_root_locked(void)
{
    if (!s_root_known) {
        default_root(s_root, sizeof s_root);
        s_root_known = true;
    }
}

/* Tells the platform layer where bare module names are found. */
static void publish_module_dir_locked(void)
{
    if (s_module_dir[0]) {
        kvo_library_dir_set(s_module_dir);
    } else {
        // A root of "/" is dropped before joining, giving "/bin" rather than "//bin".
        std::string d = std::string(strcmp(s_root, "/") == 0 ? "" : s_root) + "/bin";
        kvo_library_dir_set(d.c_str());
    }
}

extern "C" void obx_set_root(const char *root)
{
    std::lock_guard<std::mutex> g(s_root_lock);
    if (root && *root) {
        snprintf(s_root, sizeof s_root, "%s", root);
        size_t n = strlen(s_root);
        // Stops at one character so that "/" survives; "/opt/x//" becomes "/opt/x".
        while (n > 1 && s_root[n - 1] == '/')
            s_root[--n] = 0;
    } else {
        default_root(s_root, sizeof s_root);
    }
    s_root_known = true;
    // The default module directory derives from the root, so a new root has to be published again.
    publish_module_dir_locked();
}

extern "C" const char *obx_get_root(void)
{
    std::lock_guard<std::mutex> g(s_root_lock);
    ensure_root_locked();
    return s_root;
}

extern "C" void obx_set_module_dir(const char *dir)
{
    std::lock_guard<std::mutex> g(s_root_lock);
    // An empty dir falls back to <root>/bin, which needs the root filled in first.
    ensure_root_locked();
    snprintf(s_module_dir, sizeof s_module_dir, "%s", dir ? dir : "");
    publish_module_dir_locked();
}

extern "C" int dirutils_path_transform(const char *tmpl, char *out, int size)
{
    if (!out || size <= 0)
        return -1;
    out[0] = 0;
    if (!tmpl)
        return -1;
    std::string r;
    if (tmpl[0] == '@') {
        std::lock_guard<std::mutex> g(s_root_lock);
        ensure_root_locked();
        r = strcmp(s_root, "/") == 0 ? std::string() : std::string(s_root);
        r += "/bin";
        // Skips only the "@": with root "/opt/x", "@/a" gives "/opt/x/bin/a". A directory set
        // through obx_set_module_dir has no effect here.
        r += tmpl + 1;
    } else {
        r = tmpl;
    }
    // Leaves room for the terminator: with size 8, a 10-character result is cut to 7 and the call
    // returns -1.
    size_t n = r.size() < (size_t)size - 1 ? r.size() : (size_t)size - 1;
    memcpy(out, r.data(), n);
    out[n] = 0;
    return n == r.size() ? 0 : -1;
}
