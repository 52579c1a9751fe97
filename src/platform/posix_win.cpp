/* The POSIX file calls of include/platform/posix_win.h on Win32 handles.
 *
 * A directory descriptor is a runtime descriptor over a directory handle
 * (opened with FILE_FLAG_BACKUP_SEMANTICS); a call relative to it names
 * the file by the directory's final path, asked of the handle each time.
 * (Windows gives a renamed directory's new path; Wine 8 gives the path it
 * was opened by.) The handle shares delete access, so the directory can be
 * renamed or removed while a descriptor is held, as on Linux. Files are opened
 * with CreateFileA and handed to the runtime with _open_osfhandle, so that
 * a reparse point can be refused on the opened handle itself. */
#include "platform/posix_win.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdarg.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#undef open
#undef openat
#undef fstatat
#undef lstat
#undef unlinkat
#undef unlink
#undef renameat
#undef renameat2
#undef rename
#undef link
#undef fstat
#undef fdopendir
#undef dirfd
#undef closedir
#undef fdatasync
#undef fsync
#undef pread
#undef pwrite
#undef writev
#undef ftruncate
#undef realpath
#undef memmem
#undef getrandom

static int errno_of(DWORD err)
{
    switch (err) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    default:
        return EIO;
    }
}

extern "C" int kvo_posix_errno_of_win32(unsigned long err)
{
    return errno_of((DWORD)err);
}

static int fail_with(DWORD err)
{
    errno = errno_of(err);
    return -1;
}

/* The path of the directory open on dfd, without the "\\?\" prefix the
 * runtime's own path calls do not take; false with errno. */
static bool dir_path(int dfd, std::string *out)
{
    HANDLE h = (HANDLE)_get_osfhandle(dfd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    char buf[32768];
    DWORD n = GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= sizeof buf) {
        errno = n == 0 ? errno_of(GetLastError()) : ENAMETOOLONG;
        return false;
    }
    const char *p = buf;
    if (strncmp(p, "\\\\?\\UNC\\", 8) == 0) {
        *out = std::string("\\\\") + (p + 8);
        return true;
    }
    if (strncmp(p, "\\\\?\\", 4) == 0)
        p += 4;
    *out = p;
    return true;
}

/* dir\name; a name that is absolute, or relative to AT_FDCWD, is taken as
 * it is, as openat does. */
static bool at_path(int dfd, const char *name, std::string *out)
{
    if (name == nullptr || name[0] == '\0') {
        errno = ENOENT;
        return false;
    }
    bool absolute = name[0] == '\\' || name[0] == '/' || name[1] == ':';
    if (absolute || dfd == AT_FDCWD) {
        *out = name;
        return true;
    }
    if (!dir_path(dfd, out))
        return false;
    if (!out->empty() && out->back() != '\\')
        out->push_back('\\');
    out->append(name);
    return true;
}

static DWORD disposition_of(int flags)
{
    if ((flags & O_CREAT) && (flags & O_EXCL))
        return CREATE_NEW;
    if ((flags & O_CREAT) && (flags & O_TRUNC))
        return CREATE_ALWAYS;
    if (flags & O_CREAT)
        return OPEN_ALWAYS;
    if (flags & O_TRUNC)
        return TRUNCATE_EXISTING;
    return OPEN_EXISTING;
}

static DWORD access_of(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_WRONLY:
        return GENERIC_WRITE;
    case O_RDWR:
        return GENERIC_READ | GENERIC_WRITE;
    default:
        return GENERIC_READ;
    }
}

static int open_handle(const char *path, int flags)
{
    bool want_dir = (flags & O_DIRECTORY) != 0;
    bool nofollow = (flags & O_NOFOLLOW) != 0;
    DWORD attrs = FILE_ATTRIBUTE_NORMAL;
    if (want_dir)
        attrs |= FILE_FLAG_BACKUP_SEMANTICS;
    if (nofollow)
        attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
    DWORD access = want_dir ? FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES : access_of(flags);
    /* No security attributes: the handle is never inherited, whatever
     * O_CLOEXEC says. */
    HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, want_dir ? OPEN_EXISTING : disposition_of(flags), attrs, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        /* a directory opened as a file */
        if (err == ERROR_ACCESS_DENIED && !want_dir) {
            DWORD a = GetFileAttributesA(path);
            if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
                errno = EISDIR;
                return -1;
            }
        }
        return fail_with(err);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        /* not a disk file (a pipe, a device): it has no such information */
        if (want_dir) {
            CloseHandle(h);
            errno = ENOTDIR;
            return -1;
        }
    } else {
        int refuse = 0;
        bool is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (nofollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            refuse = ELOOP;
        else if (want_dir && !is_dir)
            refuse = ENOTDIR;
        else if (!want_dir && is_dir)
            refuse = EISDIR;
        if (refuse != 0) {
            CloseHandle(h);
            errno = refuse;
            return -1;
        }
    }
    int crt = (flags & (O_ACCMODE | O_APPEND)) | O_BINARY;
    if (flags & O_CLOEXEC)
        crt |= _O_NOINHERIT;
    int fd = _open_osfhandle((intptr_t)h, crt);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

extern "C" int kvo_posix_open(const char *path, int flags, ...)
{
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    return open_handle(path, flags);
}

extern "C" int kvo_posix_openat(int dfd, const char *name, int flags, ...)
{
    std::string path;
    if (!at_path(dfd, name, &path))
        return -1;
    return open_handle(path.c_str(), flags);
}

/* Seconds since 1970 of a FILETIME. */
static time_t unix_time(FILETIME ft)
{
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return (time_t)((int64_t)(t / 10000000u) - 11644473600LL);
}

/* *st from an open handle; link says a reparse point is shown as a link. */
static int stat_of_handle(HANDLE h, bool link, struct stat *st)
{
    memset(st, 0, sizeof *st);
    DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        /* a pipe or a device: it has no file information */
        st->st_mode = type == FILE_TYPE_PIPE ? _S_IFIFO : _S_IFCHR;
        st->st_nlink = 1;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return fail_with(GetLastError());
    unsigned mode;
    if (link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        mode = S_IFLNK | 0777;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        mode = _S_IFDIR | 0700;
    else
        mode = _S_IFREG | ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600);
    st->st_mode = (unsigned short)mode;
    st->st_nlink = (short)(info.nNumberOfLinks > 0x7fff ? 0x7fff : info.nNumberOfLinks);
    st->st_size = (off_t)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
    /* The volume and the low half of the file index: together they tell
     * two names of one file from two files. */
    st->st_dev = (dev_t)info.dwVolumeSerialNumber;
    st->st_ino = (ino_t)info.nFileIndexLow;
    st->st_atime = unix_time(info.ftLastAccessTime);
    st->st_mtime = unix_time(info.ftLastWriteTime);
    st->st_ctime = unix_time(info.ftCreationTime);
    return 0;
}

extern "C" int kvo_posix_fstatat(int dfd, const char *name, struct stat *st, int flags)
{
    std::string path;
    if (!at_path(dfd, name, &path))
        return -1;
    bool link = (flags & AT_SYMLINK_NOFOLLOW) != 0;
    DWORD attrs = FILE_FLAG_BACKUP_SEMANTICS | (link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                           attrs, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return fail_with(GetLastError());
    int rc = stat_of_handle(h, link, st);
    CloseHandle(h);
    return rc;
}

extern "C" int kvo_posix_lstat(const char *path, struct stat *st)
{
    return kvo_posix_fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

extern "C" int kvo_posix_fstat(int fd, struct stat *st)
{
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    return stat_of_handle(h, false, st);
}

extern "C" int kvo_posix_unlinkat(int dfd, const char *name, int flags)
{
    std::string path;
    if (!at_path(dfd, name, &path))
        return -1;
    if (flags & AT_REMOVEDIR)
        return RemoveDirectoryA(path.c_str()) ? 0 : fail_with(GetLastError());
    if (DeleteFileA(path.c_str()))
        return 0;
    DWORD err = GetLastError();
    /* a directory, as unlink(2) says it */
    DWORD attrs = GetFileAttributesA(path.c_str());
    if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = EISDIR;
        return -1;
    }
    return fail_with(err);
}

extern "C" int kvo_posix_unlink(const char *path)
{
    return kvo_posix_unlinkat(AT_FDCWD, path, 0);
}

extern "C" int kvo_posix_renameat2(int odfd, const char *from, int ndfd, const char *to, unsigned flags)
{
    std::string a, b;
    if (!at_path(odfd, from, &a) || !at_path(ndfd, to, &b))
        return -1;
    /* Written through: the new name is on disk when the call returns, which
     * is what a caller's fsync of the directory asks for on Linux. */
    DWORD how = MOVEFILE_WRITE_THROUGH | ((flags & RENAME_NOREPLACE) ? 0 : MOVEFILE_REPLACE_EXISTING);
    return MoveFileExA(a.c_str(), b.c_str(), how) ? 0 : fail_with(GetLastError());
}

extern "C" int kvo_posix_renameat(int odfd, const char *from, int ndfd, const char *to)
{
    return kvo_posix_renameat2(odfd, from, ndfd, to, 0);
}

extern "C" int kvo_posix_rename(const char *from, const char *to)
{
    return kvo_posix_renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

extern "C" int kvo_posix_link(const char *existing, const char *name)
{
    if (existing == nullptr || name == nullptr) {
        errno = ENOENT;
        return -1;
    }
    return CreateHardLinkA(name, existing, NULL) ? 0 : fail_with(GetLastError());
}

/* The descriptor each directory stream was opened from. */
static std::mutex s_dirs_lock;
static std::map<DIR *, int> s_dirs;

extern "C" DIR *kvo_posix_fdopendir(int dfd)
{
    std::string path;
    if (!dir_path(dfd, &path))
        return nullptr;
    DIR *d = opendir(path.c_str());
    if (d != nullptr) {
        std::lock_guard<std::mutex> hold(s_dirs_lock);
        s_dirs[d] = dfd;
    }
    return d;
}

extern "C" int kvo_posix_dirfd(DIR *d)
{
    std::lock_guard<std::mutex> hold(s_dirs_lock);
    auto it = s_dirs.find(d);
    if (it == s_dirs.end()) {
        errno = EINVAL;
        return -1;
    }
    return it->second;
}

extern "C" int kvo_posix_closedir(DIR *d)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(s_dirs_lock);
        auto it = s_dirs.find(d);
        if (it != s_dirs.end()) {
            fd = it->second;
            s_dirs.erase(it);
        }
    }
    if (fd >= 0)
        close(fd);
    return closedir(d);
}

/* The Win32 handle under fd; INVALID_HANDLE_VALUE with errno EBADF. */
static HANDLE handle_of(int fd)
{
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE)
        errno = EBADF;
    return h;
}

extern "C" int kvo_posix_fsync(int fd)
{
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    /* A directory holds nothing to flush: its entries changed by renames
     * that were written through. */
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    return FlushFileBuffers(h) ? 0 : fail_with(GetLastError());
}

/* An OVERLAPPED naming the file offset off, for a positioned read or write
 * on a handle opened without FILE_FLAG_OVERLAPPED. */
static OVERLAPPED at_offset(uint64_t off)
{
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = (DWORD)(off & 0xffffffffu);
    at.OffsetHigh = (DWORD)(off >> 32);
    return at;
}

/* One ReadFile or WriteFile is at most this many bytes. */
static const size_t io_chunk = (size_t)1 << 30;

/* A ReadFile or WriteFile at an offset moves the file position of a handle
 * opened for synchronous I/O; pread and pwrite must not, so the position a
 * read or write of the same descriptor goes on from is put back after. */
struct kept_position {
    HANDLE h;
    LARGE_INTEGER at;
    bool known;
    explicit kept_position(HANDLE handle) : h(handle)
    {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        known = SetFilePointerEx(h, zero, &at, FILE_CURRENT) != 0;
    }
    ~kept_position()
    {
        if (known)
            SetFilePointerEx(h, at, NULL, FILE_BEGIN);
    }
};

/* count bytes read into buf (writing: written from it) at offset, in
 * pieces of at most io_chunk; short only at the end of the file or on an
 * error after some bytes. */
static ssize_t positioned_io(int fd, char *buf, size_t count, int64_t offset, bool writing)
{
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    kept_position keep(h);
    size_t moved = 0;
    while (moved < count) {
        OVERLAPPED at = at_offset((uint64_t)offset + moved);
        DWORD want = (DWORD)(count - moved > io_chunk ? io_chunk : count - moved), done = 0;
        BOOL ok = writing ? WriteFile(h, buf + moved, want, &done, &at) : ReadFile(h, buf + moved, want, &done, &at);
        if (!ok) {
            DWORD err = GetLastError();
            if (!writing && err == ERROR_HANDLE_EOF)
                break;
            return moved > 0 ? (ssize_t)moved : fail_with(err);
        }
        if (done == 0)
            break;
        moved += done;
    }
    return (ssize_t)moved;
}

extern "C" ssize_t kvo_posix_pread(int fd, void *buf, size_t count, int64_t offset)
{
    return positioned_io(fd, (char *)buf, count, offset, false);
}

extern "C" ssize_t kvo_posix_pwrite(int fd, const void *buf, size_t count, int64_t offset)
{
    /* WriteFile only reads the buffer. */
    return positioned_io(fd, (char *)buf, count, offset, true);
}

extern "C" ssize_t kvo_posix_writev(int fd, const struct iovec *iov, int n)
{
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    std::string all;
    for (int i = 0; i < n; i++)
        all.append((const char *)iov[i].iov_base, iov[i].iov_len);
    size_t put = 0;
    while (put < all.size()) {
        size_t left = all.size() - put;
        int w = write(fd, all.data() + put, (unsigned)(left > io_chunk ? io_chunk : left));
        if (w < 0)
            return put > 0 ? (ssize_t)put : -1;
        put += (size_t)w;
    }
    return (ssize_t)put;
}

extern "C" int kvo_posix_ftruncate(int fd, int64_t size)
{
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    FILE_END_OF_FILE_INFO eof;
    eof.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) ? 0 : fail_with(GetLastError());
}

extern "C" char *kvo_posix_realpath(const char *path, char *out)
{
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        fail_with(GetLastError());
        return nullptr;
    }
    char full[PATH_MAX];
    DWORD n = GetFullPathNameA(path, sizeof full, full, NULL);
    if (n == 0 || n >= sizeof full) {
        errno = n == 0 ? errno_of(GetLastError()) : ENAMETOOLONG;
        return nullptr;
    }
    char *dst = out != nullptr ? out : (char *)malloc(PATH_MAX);
    if (dst == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(dst, full, n + 1);
    return dst;
}

extern "C" void *kvo_posix_memmem(const void *hay, size_t hay_len, const void *needle, size_t needle_len)
{
    if (needle_len == 0)
        return (void *)hay;
    if (needle_len > hay_len)
        return nullptr;
    const char *h = (const char *)hay;
    const char *n = (const char *)needle;
    const char *last = h + (hay_len - needle_len);
    for (const char *p = h; p <= last; p++) {
        p = (const char *)memchr(p, n[0], (size_t)(last - p) + 1);
        if (p == nullptr)
            return nullptr;
        if (memcmp(p, n, needle_len) == 0)
            return (void *)p;
    }
    return nullptr;
}

extern "C" ssize_t kvo_posix_getrandom(void *buf, size_t n, unsigned flags)
{
    (void)flags;
    /* One call takes at most a ULONG's worth; a caller asks for keys and
     * nonces, never that much. */
    ULONG want = n > 0xffffffffu ? 0xffffffffu : (ULONG)n;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, (PUCHAR)buf, want, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        errno = EIO;
        return -1;
    }
    return (ssize_t)want;
}
