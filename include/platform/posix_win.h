/* The POSIX file calls the plugin and the agent make that the Windows C
 * runtime lacks, with the meaning the Linux code relies on: directory
 * descriptors and the calls relative to them (openat, fstatat, unlinkat,
 * renameat), opens that refuse a reparse point where Linux refuses a
 * symbolic link (O_NOFOLLOW), pread, realpath. Built into kvo_platform.dll;
 * the Windows build puts this header in front of every source of the
 * plugin, so that the same sources compile on both systems.
 *
 * What Windows has no counterpart of is accepted and does nothing: file
 * modes (fchmod; a file takes its directory's access rules), the owner (one
 * user: geteuid() and st_uid are 0), O_NONBLOCK and O_NOCTTY. Every
 * descriptor is in binary mode: the runtime's text mode would rewrite line
 * ends in the caches and dumps.
 *
 * A reparse point (symbolic link, junction, mount point) shows in fstatat
 * with AT_SYMLINK_NOFOLLOW as S_IFLNK, as a link does on Linux; fstatat
 * reports the number of names a file has (st_nlink) from the file system. */
#ifndef KVO_PLATFORM_POSIX_WIN_H
#define KVO_PLATFORM_POSIX_WIN_H

#ifdef _WIN32

/* localtime_r and gmtime_r, which mingw-w64's time.h gives on request. */
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif
#include <time.h>

/* Every header that declares the runtime's own open comes first, so that
 * the names below replace it only in the code that includes this one. */
#include <direct.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __cplusplus
/* The C++ streams have members named open: their headers are read before
 * the name is taken over (a later "stream.open(...)" fails to compile,
 * never calls the wrong function). */
#include <fstream>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Flags the runtime does not know; kvo_posix_open removes them before the
 * runtime sees the descriptor. */
#define O_CLOEXEC _O_NOINHERIT
#define O_NOFOLLOW 0x01000000
#define O_DIRECTORY 0x02000000
#define O_NONBLOCK 0x04000000
#define O_NOCTTY 0x08000000

#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define RENAME_NOREPLACE 1

#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif

/* open(2): a file (always binary) or, with O_DIRECTORY, a directory, whose
 * descriptor the *at calls take. With O_NOFOLLOW a reparse point at the
 * path is refused with ELOOP; a directory asked for that is not one is
 * ENOTDIR. -1 with errno on failure. */
int kvo_posix_open(const char *path, int flags, ...);
int kvo_posix_openat(int dfd, const char *name, int flags, ...);
/* fstatat(2); only AT_SYMLINK_NOFOLLOW is known. */
int kvo_posix_fstatat(int dfd, const char *name, struct stat *st, int flags);
/* unlinkat(2): a file, or with AT_REMOVEDIR an empty directory. */
int kvo_posix_unlinkat(int dfd, const char *name, int flags);
/* renameat(2) replaces the target; renameat2 with RENAME_NOREPLACE refuses
 * an existing one with EEXIST. */
int kvo_posix_renameat(int odfd, const char *from, int ndfd, const char *to);
int kvo_posix_renameat2(int odfd, const char *from, int ndfd, const char *to, unsigned flags);
/* fstat(2) with the same modes and link count as fstatat. */
int kvo_posix_fstat(int fd, struct stat *st);
/* fdopendir(3): the directory's entries; the descriptor is taken over,
 * dirfd gives it back and closedir closes both. */
DIR *kvo_posix_fdopendir(int dfd);
int kvo_posix_dirfd(DIR *d);
int kvo_posix_closedir(DIR *d);
/* fdatasync(2): the file's data and size on disk (FlushFileBuffers). */
int kvo_posix_fdatasync(int fd);
ssize_t kvo_posix_pread(int fd, void *buf, size_t count, off_t offset);
/* realpath(3): the absolute form of a path that exists (out has PATH_MAX
 * bytes; null out allocates). */
char *kvo_posix_realpath(const char *path, char *out);

#ifdef __cplusplus
}
#endif

#define open kvo_posix_open
#define openat kvo_posix_openat
#define fstatat kvo_posix_fstatat
#define unlinkat kvo_posix_unlinkat
#define renameat kvo_posix_renameat
#define renameat2 kvo_posix_renameat2
#undef fstat /* sys/stat.h's 64-bit name for it */
#define fstat kvo_posix_fstat
#define fdopendir kvo_posix_fdopendir
#define dirfd kvo_posix_dirfd
#define closedir kvo_posix_closedir
#define fdatasync kvo_posix_fdatasync
#define fsync kvo_posix_fdatasync
#define pread kvo_posix_pread
#define realpath kvo_posix_realpath

static inline int fchmod(int fd, unsigned mode)
{
    (void)fd;
    (void)mode;
    return 0;
}
static inline int geteuid(void) { return 0; }
/* explicit_bzero(3): the stores are volatile, so they are never dropped. */
static inline void explicit_bzero(void *p, size_t n)
{
    volatile unsigned char *b = (volatile unsigned char *)p;
    while (n-- > 0)
        *b++ = 0;
}

#ifdef __cplusplus
/* mkdir(path, mode): the mode has no meaning on Windows. */
static inline int mkdir(const char *path, unsigned mode)
{
    (void)mode;
    return _mkdir(path);
}
#endif

#endif /* _WIN32 */
#endif
