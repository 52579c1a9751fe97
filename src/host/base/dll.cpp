/* Modules: dll_open maps Windows module names onto this host's shared
 * objects and shares its handle kind with the platform's LoadLibraryA. */
#include "host/obxbase.h"
#include "platform/win32.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <limits.h>

extern "C" int obx_map_module_name(const char *name, char *out, size_t size)
{
    /* the platform keeps the module directory; obx_set_root and
     * obx_set_module_dir update it */
    return kvo_map_library_name(name, out, size);
}

extern "C" void *dll_open(const char *name)
{
    char path[PATH_MAX];
    if (obx_map_module_name(name, path, sizeof path) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    /* No log line here: the caller says what could not be loaded. */
#ifdef _WIN32
    return kvo_library_open(path, 0);
#else
    return kvo_library_open(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

extern "C" void *dll_get_addr(void *handle, const char *symbol)
{
    return kvo_library_symbol(handle, symbol);
}

extern "C" int dll_close(void *handle) { return kvo_library_close(handle) ? 0 : -1; }
