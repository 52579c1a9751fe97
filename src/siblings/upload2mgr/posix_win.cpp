/* The POSIX file calls of the upload plugins on the Windows file API (see
 * posix_win.h). */
#include <windows.h>
#include <bcrypt.h>

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "host/obxbase.h"
#include "posix_win.h"

/* The real calls, not the names the header maps. */
#undef openat
#undef fstatat
#undef unlinkat
#undef rename
#undef unlink
#undef link
#undef lstat
#undef fstat
#undef fdopendir

namespace {

int fail(DWORD e)
{
    errno = obx_errno_of_win32(e);
    return -1;
}

/* The path of the directory open on dirfd; false with errno set. */
bool dir_path(int dirfd, std::string &out)
{
    HANDLE h = (HANDLE)_get_osfhandle(dirfd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    char buf[4096];
    DWORD n = GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= sizeof buf) {
        fail(GetLastError());
        return false;
    }
    out.assign(buf, n);
    return true;
}

/* name relative to dirfd as a path; false with errno set. */
bool at_path(int dirfd, const char *name, std::string &out)
{
    if (dirfd == AT_FDCWD || (name[0] != '\0' && (name[1] == ':' || name[0] == '/' || name[0] == '\\'))) {
        out = name;
        return true;
    }
    std::string dir;
    if (!dir_path(dirfd, dir))
        return false;
    out = dir + "\\" + name;
    return true;
}

/* An OVERLAPPED naming the file offset off, for a positioned read or write. */
OVERLAPPED at_offset(uint64_t off)
{
    OVERLAPPED ov{};
    ov.Offset = (DWORD)off;
    ov.OffsetHigh = (DWORD)(off >> 32);
    return ov;
}

bool is_reparse(HANDLE h)
{
    FILE_ATTRIBUTE_TAG_INFO tag;
    return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void fill_stat(const BY_HANDLE_FILE_INFORMATION &bh, DWORD type, struct stat *st)
{
    memset(st, 0, sizeof *st);
    if (type == FILE_TYPE_PIPE)
        st->st_mode = S_IFIFO;
    else if (type == FILE_TYPE_CHAR)
        st->st_mode = S_IFCHR;
    else if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        st->st_mode = S_IFLNK;
    else if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        st->st_mode = S_IFDIR | 0700;
    else
        st->st_mode = S_IFREG | 0600;
    st->st_nlink = (short)(bh.nNumberOfLinks > 0x7fff ? 0x7fff : bh.nNumberOfLinks);
    st->st_size = (off_t)(((uint64_t)bh.nFileSizeHigh << 32) | bh.nFileSizeLow);
    uint64_t ft = ((uint64_t)bh.ftLastWriteTime.dwHighDateTime << 32) | bh.ftLastWriteTime.dwLowDateTime;
    st->st_mtime = (time_t)(ft / 10000000ull - 11644473600ull);
    st->st_ino = (ino_t)bh.nFileIndexLow;
    st->st_dev = (dev_t)bh.dwVolumeSerialNumber;
}

int stat_path(const std::string &path, struct stat *st, bool nofollow)
{
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (nofollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail(GetLastError());
    BY_HANDLE_FILE_INFORMATION bh;
    DWORD type = GetFileType(h);
    BOOL ok = type != FILE_TYPE_DISK || GetFileInformationByHandle(h, &bh);
    DWORD err = GetLastError();
    if (type != FILE_TYPE_DISK)
        memset(&bh, 0, sizeof bh);
    CloseHandle(h);
    if (!ok)
        return fail(err);
    fill_stat(bh, type, st);
    return 0;
}

} // namespace

extern "C" int kvo_w_openat(int dirfd, const char *name, int flags, ...)
{
    std::string path;
    if (!at_path(dirfd, name, path))
        return -1;
    DWORD access = 0;
    switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
        access = GENERIC_WRITE;
        break;
    case O_RDWR:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
    default:
        access = GENERIC_READ;
        break;
    }
    DWORD disposition = OPEN_EXISTING;
    if ((flags & O_CREAT) && (flags & O_EXCL))
        disposition = CREATE_NEW;
    else if ((flags & O_CREAT) && (flags & O_TRUNC))
        disposition = CREATE_ALWAYS;
    else if (flags & O_CREAT)
        disposition = OPEN_ALWAYS;
    else if (flags & O_TRUNC)
        disposition = TRUNCATE_EXISTING;
    DWORD attrs = FILE_ATTRIBUTE_NORMAL;
    if (flags & O_NOFOLLOW)
        attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
    if (flags & O_DIRECTORY) {
        attrs |= FILE_FLAG_BACKUP_SEMANTICS;
        access = GENERIC_READ;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, (flags & O_NOINHERIT) ? FALSE : TRUE};
    HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           disposition, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail(GetLastError());
    BY_HANDLE_FILE_INFORMATION bh;
    bool dir = GetFileInformationByHandle(h, &bh) && (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    int err = 0;
    if ((flags & O_NOFOLLOW) && is_reparse(h))
        err = ELOOP;
    else if ((flags & O_DIRECTORY) && !dir)
        err = ENOTDIR;
    else if (!(flags & O_DIRECTORY) && dir)
        err = EISDIR;
    if (err != 0) {
        CloseHandle(h);
        errno = err;
        return -1;
    }
    int crt = (flags & O_APPEND) ? _O_APPEND : 0;
    crt |= (flags & O_WRONLY) ? _O_WRONLY : (flags & O_RDWR) ? _O_RDWR : _O_RDONLY;
    int fd = _open_osfhandle((intptr_t)h, crt | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

extern "C" int kvo_w_fstatat(int dirfd, const char *name, struct stat *st, int flags)
{
    std::string path;
    if (!at_path(dirfd, name, path))
        return -1;
    return stat_path(path, st, (flags & AT_SYMLINK_NOFOLLOW) != 0);
}

extern "C" int kvo_w_lstat(const char *path, struct stat *st)
{
    return stat_path(path, st, true);
}

extern "C" int kvo_w_fstat(int fd, struct stat *st)
{
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION bh;
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK) {
        if (!GetFileInformationByHandle(h, &bh))
            return fail(GetLastError());
    } else {
        memset(&bh, 0, sizeof bh);
    }
    fill_stat(bh, type, st);
    return 0;
}

extern "C" int kvo_w_unlinkat(int dirfd, const char *name, int flags)
{
    std::string path;
    if (!at_path(dirfd, name, path))
        return -1;
    BOOL ok = (flags & AT_REMOVEDIR) ? RemoveDirectoryA(path.c_str()) : DeleteFileA(path.c_str());
    return ok ? 0 : fail(GetLastError());
}

extern "C" int kvo_w_unlink(const char *path)
{
    return kvo_w_unlinkat(AT_FDCWD, path, 0);
}

extern "C" int kvo_w_renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    std::string a, b;
    if (!at_path(from_dir, from, a) || !at_path(to_dir, to, b))
        return -1;
    DWORD mode = MOVEFILE_WRITE_THROUGH | ((flags & RENAME_NOREPLACE) ? 0 : MOVEFILE_REPLACE_EXISTING);
    return MoveFileExA(a.c_str(), b.c_str(), mode) ? 0 : fail(GetLastError());
}

extern "C" int kvo_w_rename(const char *from, const char *to)
{
    return kvo_w_renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

extern "C" int kvo_w_link(const char *existing, const char *name)
{
    return CreateHardLinkA(name, existing, nullptr) ? 0 : fail(GetLastError());
}

extern "C" void *kvo_w_fdopendir(int fd)
{
    std::string path;
    if (!dir_path(fd, path))
        return nullptr;
    DIR *d = opendir(path.c_str());
    if (d != nullptr)
        close(fd); /* the stream now stands for the descriptor, as fdopendir's does */
    return d;
}

extern "C" ssize_t kvo_w_pread(int fd, void *buf, size_t n, int64_t off)
{
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    size_t got = 0;
    while (got < n) {
        OVERLAPPED ov = at_offset((uint64_t)off + got);
        DWORD chunk = n - got > (1u << 30) ? (1u << 30) : (DWORD)(n - got), done = 0;
        if (!ReadFile(h, (char *)buf + got, chunk, &done, &ov)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            return got > 0 ? (ssize_t)got : fail(GetLastError());
        }
        if (done == 0)
            break;
        got += done;
    }
    return (ssize_t)got;
}

extern "C" ssize_t kvo_w_pwrite(int fd, const void *buf, size_t n, int64_t off)
{
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    size_t put = 0;
    while (put < n) {
        OVERLAPPED ov = at_offset((uint64_t)off + put);
        DWORD chunk = n - put > (1u << 30) ? (1u << 30) : (DWORD)(n - put), done = 0;
        if (!WriteFile(h, (const char *)buf + put, chunk, &done, &ov))
            return put > 0 ? (ssize_t)put : fail(GetLastError());
        put += done;
    }
    return (ssize_t)put;
}

extern "C" ssize_t kvo_w_writev(int fd, const struct iovec *iov, int n)
{
    /* One write of the joined pieces: a reader never sees half a line
     * that the pieces make together. */
    std::string all;
    for (int i = 0; i < n; i++)
        all.append((const char *)iov[i].iov_base, iov[i].iov_len);
    size_t put = 0;
    while (put < all.size()) {
        int w = write(fd, all.data() + put, (unsigned)(all.size() - put));
        if (w < 0)
            return put > 0 ? (ssize_t)put : -1;
        put += (size_t)w;
    }
    return (ssize_t)put;
}

extern "C" int kvo_w_fsync(int fd)
{
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION bh;
    if (GetFileInformationByHandle(h, &bh) && (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    return FlushFileBuffers(h) ? 0 : fail(GetLastError());
}

extern "C" int kvo_w_ftruncate(int fd, int64_t size)
{
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    FILE_END_OF_FILE_INFO eof;
    eof.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) ? 0 : fail(GetLastError());
}

extern "C" void *kvo_w_memmem(const void *hay, size_t hay_len, const void *needle, size_t needle_len)
{
    if (needle_len == 0)
        return (void *)hay;
    const char *h = (const char *)hay;
    const char *n = (const char *)needle;
    for (size_t i = 0; i + needle_len <= hay_len; i++) {
        const char *p = (const char *)memchr(h + i, n[0], hay_len - needle_len - i + 1);
        if (p == nullptr)
            return nullptr;
        i = (size_t)(p - h);
        if (memcmp(p, n, needle_len) == 0)
            return (void *)p;
    }
    return nullptr;
}

extern "C" ssize_t kvo_w_getrandom(void *buf, size_t n, unsigned)
{
    if (BCryptGenRandom(nullptr, (PUCHAR)buf, (ULONG)n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        errno = EIO;
        return -1;
    }
    return (ssize_t)n;
}
