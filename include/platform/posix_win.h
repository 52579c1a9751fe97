/* The POSIX file calls that the plugin, the agent, the spool, the sender
 * and the file sinks make and the Windows C runtime lacks, with the meaning
 * the Linux code relies on: directory descriptors and the calls relative to
 * them (openat, fstatat, unlinkat, renameat; AT_FDCWD for the current
 * directory), opens that refuse a reparse point where Linux refuses a
 * symbolic link (O_NOFOLLOW), positioned and gathered I/O (pread, pwrite,
 * writev), ftruncate, fsync, hard links, realpath, memmem and getrandom
 * (BCryptGenRandom). Built into kvo_platform.dll; the Windows build puts
 * this header in front of every source of the plugin and the agent, and
 * the upload sources include it after their system headers, so that the
 * same sources compile on both systems.
 *
 * Every file is opened with every share mode (FILE_SHARE_DELETE too), so it
 * can be renamed or removed while a descriptor has it open, as on Linux;
 * every descriptor is in binary mode (the runtime's text mode would rewrite
 * line ends in caches, dumps and spool segments); no handle is inherited by
 * a program this one starts. A rename replaces an existing target unless
 * RENAME_NOREPLACE is given, and is written through to disk before it
 * returns, so fsync of a directory has nothing left to do and succeeds.
 *
 * What Windows has no counterpart of is accepted and does nothing: file
 * modes (fchmod; a file takes its directory's access rules, and mkdir
 * keeps only whether the mode is private),
 * the owner (one user: geteuid() and st_uid are 0), O_NONBLOCK and O_NOCTTY.
 *
 * A reparse point (symbolic link, junction, mount point) shows in fstatat
 * with AT_SYMLINK_NOFOLLOW and in lstat as S_IFLNK, as a link does on Linux;
 * the stat calls report the number of names a file has (st_nlink) from the
 * file system. */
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
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __cplusplus
/* The C++ streams have members named open, the file system library
 * functions named rename and link: their headers are read before
 * the name is taken over (a later "stream.open(...)" fails to compile,
 * never calls the wrong function). */
#include <filesystem>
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

#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define RENAME_NOREPLACE 1u

#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif
/* Windows files are never sockets or block devices. */
#ifndef S_ISSOCK
#define S_ISSOCK(m) 0
#endif
#ifndef S_ISBLK
#define S_ISBLK(m) 0
#endif

#include "platform/posix_win_core.h"
#include "platform/private_dir_win.h"

/* open(2): a file (always binary) or, with O_DIRECTORY, a directory, whose
 * descriptor the *at calls take. With O_NOFOLLOW a reparse point at the
 * path is refused with ELOOP; a directory asked for that is not one is
 * ENOTDIR, a directory opened as a file EISDIR. -1 with errno on failure. */
int kvo_posix_open(const char *path, int flags, ...);
int kvo_posix_openat(int dfd, const char *name, int flags, ...);
/* fstatat(2); only AT_SYMLINK_NOFOLLOW is known. lstat is fstatat on
 * AT_FDCWD with it. */
int kvo_posix_fstatat(int dfd, const char *name, struct stat *st, int flags);
int kvo_posix_lstat(const char *path, struct stat *st);
/* unlinkat(2): a file, or with AT_REMOVEDIR an empty directory; a
 * directory without it is EISDIR. */
int kvo_posix_unlinkat(int dfd, const char *name, int flags);
int kvo_posix_unlink(const char *path);
/* renameat(2) and rename(3) replace the target; renameat2 with
 * RENAME_NOREPLACE refuses an existing one with EEXIST. */
int kvo_posix_renameat(int odfd, const char *from, int ndfd, const char *to);
int kvo_posix_renameat2(int odfd, const char *from, int ndfd, const char *to, unsigned flags);
int kvo_posix_rename(const char *from, const char *to);
/* link(2): a second name of the same file (CreateHardLink). */
int kvo_posix_link(const char *existing, const char *name);
/* fstat(2) with the same modes and link count as fstatat. */
int kvo_posix_fstat(int fd, struct stat *st);
/* fdopendir(3): the directory's entries; the descriptor is taken over,
 * dirfd gives it back and closedir closes both. */
DIR *kvo_posix_fdopendir(int dfd);
int kvo_posix_dirfd(DIR *d);
int kvo_posix_closedir(DIR *d);
/* fsync(2) and fdatasync(2): the file's data and size on disk
 * (FlushFileBuffers); on a directory 0 (renames are written through). */
int kvo_posix_fsync(int fd);
/* pread(2)/pwrite(2) at a 64-bit offset, leaving the file position alone;
 * short only at the end of the file or on an error after some bytes. */
ssize_t kvo_posix_pread(int fd, void *buf, size_t count, int64_t offset);
ssize_t kvo_posix_pwrite(int fd, const void *buf, size_t count, int64_t offset);
/* writev(2) as one write of the joined pieces, so that a reader of the
 * file never sees part of what the pieces make together. */
ssize_t kvo_posix_writev(int fd, const struct iovec *iov, int n);
int kvo_posix_ftruncate(int fd, int64_t size);
/* realpath(3): the absolute form of a path that exists (out has PATH_MAX
 * bytes; null out allocates). */
char *kvo_posix_realpath(const char *path, char *out);

#ifdef __cplusplus
}
#endif

/* Function-like, so that a member named open (a sink's table, a stream)
 * keeps its name where it is not called, or called as (ops->open)(...). */
#define open(...) kvo_posix_open(__VA_ARGS__)
#define openat kvo_posix_openat
#define fstatat kvo_posix_fstatat
#define lstat(...) kvo_posix_lstat(__VA_ARGS__)
#define unlinkat kvo_posix_unlinkat
#define unlink(...) kvo_posix_unlink(__VA_ARGS__)
#define renameat kvo_posix_renameat
#define renameat2 kvo_posix_renameat2
#define rename(...) kvo_posix_rename(__VA_ARGS__)
#define link(...) kvo_posix_link(__VA_ARGS__)
#undef fstat /* sys/stat.h's 64-bit name for it */
#define fstat kvo_posix_fstat
#define fdopendir kvo_posix_fdopendir
#define dirfd kvo_posix_dirfd
#define closedir kvo_posix_closedir
#define fdatasync kvo_posix_fsync
#define fsync kvo_posix_fsync
#define pread kvo_posix_pread
#define pwrite kvo_posix_pwrite
#define writev kvo_posix_writev
#undef ftruncate /* unistd.h's 64-bit name for it */
#define ftruncate kvo_posix_ftruncate
#define realpath kvo_posix_realpath

static inline int fchmod(int fd, unsigned mode)
{
    (void)fd;
    (void)mode;
    return 0;
}
static inline int geteuid(void) { return 0; }

#ifdef __cplusplus
/* mkdir(path, mode): a mode that gives nothing to group and others (0700)
 * makes the directory private (platform/private_dir_win.h: SYSTEM,
 * Administrators and this process's user, passed on to what is made
 * inside); any other mode keeps the parent's rules. */
static inline int mkdir(const char *path, unsigned mode)
{
    if ((mode & 077) == 0)
        return kvo_win_mkdir_private(path);
    return _mkdir(path);
}
#endif

#endif /* _WIN32 */
#endif
