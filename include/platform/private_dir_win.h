/* Directories only the agent's own side can open, on Windows: a protected
 * DACL (no entries inherited from the parent) granting full access to
 * SYSTEM, Administrators and the user of this process, nothing to anyone
 * else. On a directory the entries are inheritable (objects and
 * containers), so every file and directory made inside takes the same
 * rules. This is what mode 0700 gives a directory on Linux; the agent's
 * named pipe carries the same rules without inheritance. Built into
 * kvo_platform.dll (private_dir_win.cpp). */
#ifndef KVO_PLATFORM_PRIVATE_DIR_WIN_H
#define KVO_PLATFORM_PRIVATE_DIR_WIN_H

#ifdef _WIN32

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The security descriptor above, self-relative, in *sd (LocalFree it);
 * inheritable: the entries pass to what is made inside (for a directory).
 * 0, or an errno value (EACCES: this process's user cannot be read). */
int kvo_win_private_sd(int inheritable, void **sd);

/* mkdir with those rules: 0, or -1 with errno (EEXIST when the path is
 * there already, whatever its rules are). */
int kvo_win_mkdir_private(const char *path);

/* Whether the directory's DACL is protected and grants access to no one
 * but SYSTEM, Administrators and this process's user: 1 it is, 0 it is not
 * (why says what is wrong: the first stranger's SID, else "not protected"),
 * -1 with errno when it cannot be read. */
int kvo_win_dir_is_private(const char *path, char *why, size_t why_size);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */
#endif
