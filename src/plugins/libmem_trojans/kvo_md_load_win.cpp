/* Loading the engine library on Windows: in place, from bin/. Windows
 * keeps a loaded DLL's file from being written over or truncated (only a
 * rename moves it aside), so a copy to load from is not needed; a new
 * mdengine.dll takes effect at the next load. */
#include "host/obxbase.h"
#include "kvo_md.h"
#include "platform/win32.h"

void *kvo_md_load_library(void)
{
    char path[MD_LIB_PATH_SIZE];
    dirutils_path_transform(MD_LIB_TEMPLATE, path, sizeof path);
    return (void *)LoadLibraryA(path);
}
