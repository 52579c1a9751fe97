/* Where this installation lives. Programs sit in <root>/bin, so the root is
 * the parent of the directory that holds the running executable. The link
 * /proc/self/exe is read once, here only. Part of libkvo_platform.so. */
#ifndef KVO_PLATFORM_INSTALL_ROOT_H
#define KVO_PLATFORM_INSTALL_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The directory holding the running executable ("/opt/kvo/bin").
 * 0, or -1 when it cannot be found or does not fit in size bytes. */
int kvo_self_exe_dir(char *out, size_t size);

/* The parent of that directory ("/opt/kvo"; "/" for a program in "/bin").
 * 0, or -1 when it cannot be found or does not fit in size bytes. */
int kvo_install_root(char *out, size_t size);

/* The directory part of an absolute path: "/a/b" -> "/a", "/a" -> "/",
 * "/" -> "/". 0, or -1 for a path without '/' or when it does not fit. */
int kvo_path_parent(const char *path, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
