/* The POSIX file calls the spool, the sender and the file sinks make, on the
 * Windows file API (Windows only; included after the system headers).
 *
 * Descriptors stay the C runtime's, so read, write, close, lseek, dup and
 * fstat work on them as they are. What this adds:
 *   - a directory opened with O_DIRECTORY is a descriptor on a directory
 *     handle; the *at calls find the directory's path from that handle;
 *   - files are opened with every share mode (FILE_SHARE_DELETE too), so a
 *     segment can be renamed or removed while another descriptor has it open,
 *     as on Linux, and always in binary mode;
 *   - O_NOFOLLOW refuses a reparse point (ELOOP) instead of a link, and
 *     fstatat with AT_SYMLINK_NOFOLLOW reports one as a link;
 *   - rename replaces an existing file (MoveFileEx), renameat2's
 *     RENAME_NOREPLACE does not;
 *   - fsync/fdatasync flush the file (FlushFileBuffers); on a directory they
 *     do nothing: a move is written through (MOVEFILE_WRITE_THROUGH).
 * File modes have no meaning on Windows (a file takes its directory's
 * ACL): the mode arguments are accepted and not used. */
#ifndef KVO_UPLOAD_POSIX_WIN_H
#define KVO_UPLOAD_POSIX_WIN_H

#ifdef _WIN32

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define GRND_NONBLOCK 1u
#define RENAME_NOREPLACE 1u

/* Flags the C runtime has no use for; high bits it does not define. */
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x01000000
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x02000000
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC O_NOINHERIT
#endif

#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) 0
#endif
#ifndef S_ISBLK
#define S_ISBLK(m) 0
#endif

struct iovec {
    void *iov_base;
    size_t iov_len;
};

#ifdef __cplusplus
extern "C" {
#endif

int kvo_w_openat(int dirfd, const char *name, int flags, ...);
int kvo_w_fstatat(int dirfd, const char *name, struct stat *st, int flags);
int kvo_w_unlinkat(int dirfd, const char *name, int flags);
int kvo_w_renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags);
int kvo_w_rename(const char *from, const char *to);
int kvo_w_unlink(const char *path);
int kvo_w_link(const char *existing, const char *name);
int kvo_w_lstat(const char *path, struct stat *st);
int kvo_w_fstat(int fd, struct stat *st);
void *kvo_w_fdopendir(int fd);
ssize_t kvo_w_pread(int fd, void *buf, size_t n, int64_t off);
ssize_t kvo_w_pwrite(int fd, const void *buf, size_t n, int64_t off);
ssize_t kvo_w_writev(int fd, const struct iovec *iov, int n);
int kvo_w_fsync(int fd);
int kvo_w_ftruncate(int fd, int64_t size);
void *kvo_w_memmem(const void *hay, size_t hay_len, const void *needle, size_t needle_len);
ssize_t kvo_w_getrandom(void *buf, size_t n, unsigned flags);

#ifdef __cplusplus
}
#endif

static inline int kvo_w_fchmod(int, unsigned)
{
    return 0;
}

#define openat kvo_w_openat
#define fstatat kvo_w_fstatat
#define unlinkat kvo_w_unlinkat
#define renameat(a, b, c, d) kvo_w_renameat2(a, b, c, d, 0)
#define renameat2 kvo_w_renameat2
#define rename kvo_w_rename
#define unlink kvo_w_unlink
#define link kvo_w_link
#define lstat kvo_w_lstat
#undef fstat /* sys/stat.h names the 64-bit call so */
#define fstat kvo_w_fstat
#define fdopendir(fd) ((DIR *)kvo_w_fdopendir(fd))
#define pread kvo_w_pread
#define pwrite kvo_w_pwrite
#define writev kvo_w_writev
#define fsync kvo_w_fsync
#define fdatasync kvo_w_fsync
#undef ftruncate /* unistd.h names the 64-bit call so */
#define ftruncate kvo_w_ftruncate
#define memmem kvo_w_memmem
#define getrandom kvo_w_getrandom
#define fchmod kvo_w_fchmod
#define mkdir(path, mode) _mkdir(path)
#define fcntl(...) 0

#endif
#endif
