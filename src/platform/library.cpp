/* Libraries: name mapping, LoadLibraryA and the shared library handle kind.
 * On Windows kernel32 loads the modules; this file then keeps the library
 * directory, the name mapping and thin calls on HMODULE. */
#ifdef _WIN32
#include "platform/win32.h"
#else
#include "handles.h"
#include <dlfcn.h>
#include <unistd.h>
#endif
#include "platform/install_root.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <new>
#include <string>

static std::mutex s_dir_lock;
static std::string s_dir;      /* set by kvo_library_dir_set */
static bool s_dir_set = false;
static thread_local char t_dl_error[512];

#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

#ifdef _WIN32
static const char k_sep = '\\';
static bool has_dir_part(const char *name) { return strpbrk(name, "/\\:") != nullptr; }
#else
static const char k_sep = '/';
static bool has_dir_part(const char *name) { return strchr(name, '/') != nullptr; }
#endif

/* <install root>/bin, the install tree's "@"; "bin" when the root is not
 * known, so bare names still resolve relative to the working directory. */
static std::string default_dir(void)
{
    char root[PATH_MAX];
    if (kvo_install_root(root, sizeof root) != 0)
        return "bin";
    std::string r = root;
    if (r.empty() || r.back() != k_sep)
        r += k_sep; /* "/" and "C:\\" end in one already */
    return r + "bin";
}

// Settles the default on first use and returns a copy, so callers work on the string after the
// lock is released.
static std::string current_dir(void)
{
    std::lock_guard<std::mutex> g(s_dir_lock);
    if (!s_dir_set) {
        s_dir = default_dir();
        s_dir_set = true;
    }
    return s_dir;
}

extern "C" void kvo_library_dir_set(const char *dir)
{
    std::lock_guard<std::mutex> g(s_dir_lock);
    if (dir && *dir) {
        s_dir = dir;
        while (s_dir.size() > 1 && (s_dir.back() == '/' || s_dir.back() == k_sep))
            s_dir.pop_back();
    } else {
        s_dir = default_dir();
    }
    s_dir_set = true;
}

extern "C" int kvo_library_dir_get(char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    std::string d = current_dir();
    // One byte is reserved for the terminator. A longer directory is still written cut short, but
    // the result is -1.
    size_t n = d.size() < size - 1 ? d.size() : size - 1;
    memcpy(out, d.data(), n);
    out[n] = 0;
    return n == d.size() ? 0 : -1;
}

extern "C" int kvo_map_library_name(const char *name, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = 0;
    if (!name || !*name)
        return -1;
    std::string r;
    if (!has_dir_part(name))
        r = current_dir() + k_sep;
    r += name;
#ifndef _WIN32
    size_t len = r.size();
    if (len >= 4 && strcasecmp(r.c_str() + len - 4, ".dll") == 0)
        r.replace(len - 4, 4, ".so");
#endif
    size_t n = r.size() < size - 1 ? r.size() : size - 1;
    memcpy(out, r.data(), n);
    out[n] = 0;
    return n == r.size() ? 0 : -1;
}

extern "C" const char *kvo_library_error(void) { return t_dl_error; }

#ifdef _WIN32
/* The system's text for the last error, kept for kvo_library_error; the
 * last error itself is left as kernel32 set it. */
static void keep_system_error(void)
{
    DWORD code = GetLastError();
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, t_dl_error, sizeof t_dl_error, nullptr);
    while (n > 0 && (t_dl_error[n - 1] == '\n' || t_dl_error[n - 1] == '\r'))
        t_dl_error[--n] = 0;
    if (n == 0)
        snprintf(t_dl_error, sizeof t_dl_error, "error %lu", (unsigned long)code);
    SetLastError(code);
}

/* LOAD_WITH_ALTERED_SEARCH_PATH: a module's own dependencies are looked for
 * in its directory first, as $ORIGIN does for the Linux tree. */
extern "C" HANDLE kvo_library_open(const char *path, int dlopen_flags)
{
    if (!path || !*path) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE m = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        keep_system_error();
    return (HANDLE)m;
}

extern "C" void *kvo_library_symbol(HANDLE lib, const char *symbol)
{
    if (!lib) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void *p = (void *)GetProcAddress((HMODULE)lib, symbol);
    if (!p)
        keep_system_error();
    return p;
}

extern "C" BOOL kvo_library_close(HANDLE lib)
{
    if (!lib) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return FreeLibrary((HMODULE)lib);
}
#else

static void keep_dl_error(void)
{
    // dlerror hands over its message once and owns the buffer, so the text is copied.
    const char *e = dlerror();
    snprintf(t_dl_error, sizeof t_dl_error, "%s", e ? e : "");
}

struct library_handle {
    kvo_handle base;
    void *dl;
};

// The record is freed even when dlclose fails, so a FALSE result leaves no handle to retry with.
static BOOL destroy_library(kvo_handle *h)
{
    library_handle *l = (library_handle *)h;
    int rc = dlclose(l->dl);
    delete l;
    return rc == 0 ? TRUE : FALSE;
}

extern "C" HANDLE kvo_library_open(const char *path, int dlopen_flags)
{
    if (!path || !*path) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void *dl = dlopen(path, dlopen_flags);
    if (!dl) {
        keep_dl_error();
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    library_handle *l = new (std::nothrow) library_handle;
    if (!l) {
        dlclose(dl);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    l->base.kind = KVO_H_LIBRARY;
    l->base.destroy = destroy_library;
    l->dl = dl;
    HANDLE r = kvo_handle_publish(&l->base);
    if (!r) {
        // Never entered in the registry, so it is destroyed directly. The error is set afterwards
        // because library destructors run by dlclose may change it.
        destroy_library(&l->base);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return r;
}

extern "C" void *kvo_library_symbol(HANDLE lib, const char *symbol)
{
    library_handle *l = (library_handle *)kvo_handle_lookup(lib, KVO_H_LIBRARY);
    if (!l)
        return nullptr;
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // Drops an older pending message, so the text kept below belongs to this lookup. A symbol
    // whose address is null also counts as not found.
    dlerror();
    void *p = dlsym(l->dl, symbol);
    if (!p) {
        keep_dl_error();
        SetLastError(ERROR_PROC_NOT_FOUND);
    }
    return p;
}

extern "C" BOOL kvo_library_close(HANDLE lib) { return kvo_handle_close(lib, KVO_H_LIBRARY); }

extern "C" HANDLE LoadLibraryA(const char *name)
{
    char path[PATH_MAX];
    if (kvo_map_library_name(name, path, sizeof path) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return kvo_library_open(path, RTLD_NOW | RTLD_LOCAL);
}
#endif
