/* Windows: the POSIX file calls of platform/posix_win.h, with the results
 * the Linux code relies on: the plugin's caches and dumps, the spool's
 * segments, the sender's status file and the file sinks go through them. */
#include "platform/posix_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "common/tmp_dir.h"

namespace {

struct dir_fd {
    int fd;
    explicit dir_fd(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~dir_fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

/* What open(2) says for a path of each kind, with and without O_DIRECTORY. */
TEST(PosixWin, OpenTellsDirectoriesFilesAndMissingPathsApart)
{
    tmp_dir d;
    d.write("file", "x");
    CreateDirectoryA((d / "sub").c_str(), NULL);
    struct row {
        const char *name;
        int flags;
        int err; /* 0: opens */
    } rows[] = {
        {"sub", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0},
        {"file", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, ENOTDIR},
        {"missing", O_RDONLY | O_DIRECTORY, ENOENT},
        {"file", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0},
        {"missing", O_RDONLY, ENOENT},
        {"file", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {"sub", O_RDONLY, EISDIR},
    };
    for (const row &r : rows) {
        errno = 0;
        int fd = open((d / r.name).c_str(), r.flags | O_CLOEXEC, 0600);
        if (r.err == 0) {
            EXPECT_GE(fd, 0) << r.name << " errno " << errno;
        } else {
            EXPECT_EQ(fd, -1) << r.name;
            EXPECT_EQ(errno, r.err) << r.name;
        }
        if (fd >= 0)
            close(fd);
    }
}

/* A file made through the directory's descriptor keeps its bytes as
 * written (no text-mode line ends), and reads back at any offset. */
TEST(PosixWin, FilesMadeRelativeToADirectoryKeepTheirBytes)
{
    tmp_dir d;
    dir_fd dir(d.path);
    ASSERT_GE(dir.fd, 0);
    int fd = openat(dir.fd, "block", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const char data[] = "MZ\r\n\n\x1a\0tail";
    ASSERT_EQ(write(fd, data, sizeof data), (int)sizeof data);
    EXPECT_EQ(fdatasync(fd), 0);
    EXPECT_EQ(fchmod(fd, 0600), 0);
    close(fd);
    EXPECT_EQ(read_file(d / "block"), std::string(data, sizeof data));

    fd = openat(dir.fd, "block", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char got[5] = {0};
    EXPECT_EQ(pread(fd, got, 4, 7), 4);
    EXPECT_EQ(std::string(got, 4), "tail");
    EXPECT_EQ(pread(fd, got, 2, 0), 2);
    EXPECT_EQ(std::string(got, 2), "MZ");
    EXPECT_EQ(pread(fd, got, 4, 1000), 0); /* past the end */
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ((st.st_mode & 077), 0u);
    EXPECT_EQ(st.st_size, (off_t)sizeof data);
    close(fd);
}

/* fstatat: kinds, sizes, the number of names a file has, a missing name. */
TEST(PosixWin, StatRelativeToADirectory)
{
    tmp_dir d;
    d.write("one", "12345");
    d.write("two", "ab");
    ASSERT_TRUE(CreateHardLinkA((d / "two.again").c_str(), (d / "two").c_str(), NULL));
    CreateDirectoryA((d / "sub").c_str(), NULL);
    dir_fd dir(d.path);
    ASSERT_GE(dir.fd, 0);
    struct row {
        const char *name;
        bool dir;
        off_t size;
        int links;
    } rows[] = {{"one", false, 5, 1}, {"two", false, 2, 2}, {"sub", true, 0, -1}};
    for (const row &r : rows) {
        struct stat st;
        ASSERT_EQ(fstatat(dir.fd, r.name, &st, AT_SYMLINK_NOFOLLOW), 0) << r.name;
        EXPECT_EQ(S_ISDIR(st.st_mode), r.dir) << r.name;
        EXPECT_EQ(S_ISREG(st.st_mode), !r.dir) << r.name;
        EXPECT_FALSE(S_ISLNK(st.st_mode)) << r.name;
        if (!r.dir) {
            EXPECT_EQ(st.st_size, r.size) << r.name;
            EXPECT_EQ(st.st_nlink, r.links) << r.name;
        }
        EXPECT_EQ(st.st_uid, geteuid());
    }
    struct stat st;
    errno = 0;
    EXPECT_EQ(fstatat(dir.fd, "missing", &st, AT_SYMLINK_NOFOLLOW), -1);
    EXPECT_EQ(errno, ENOENT);
}

/* renameat replaces the target, renameat2 with RENAME_NOREPLACE leaves
 * both files as they were; unlinkat removes a file or an empty directory. */
TEST(PosixWin, RenameAndRemoveRelativeToADirectory)
{
    tmp_dir d;
    d.write("db", "new");
    d.write("db.backup", "old");
    dir_fd dir(d.path);
    ASSERT_GE(dir.fd, 0);
    errno = 0;
    EXPECT_EQ(renameat2(dir.fd, "db", dir.fd, "db.backup", RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(d / "db"), "new");
    EXPECT_EQ(read_file(d / "db.backup"), "old");

    EXPECT_EQ(renameat(dir.fd, "db", dir.fd, "db.backup"), 0);
    EXPECT_EQ(read_file(d / "db.backup"), "new");
    EXPECT_EQ(GetFileAttributesA((d / "db").c_str()), INVALID_FILE_ATTRIBUTES);

    CreateDirectoryA((d / "empty").c_str(), NULL);
    errno = 0;
    EXPECT_EQ(unlinkat(dir.fd, "empty", 0), -1); /* a directory needs AT_REMOVEDIR */
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(unlinkat(dir.fd, "empty", AT_REMOVEDIR), 0);
    EXPECT_EQ(unlinkat(dir.fd, "db.backup", 0), 0);
    errno = 0;
    EXPECT_EQ(unlinkat(dir.fd, "db.backup", 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

/* A directory stream from a descriptor names the entries, and dirfd gives
 * a descriptor the calls below it work through. */
TEST(PosixWin, DirectoryStreamFromADescriptor)
{
    tmp_dir d;
    CreateDirectoryA((d / "tree").c_str(), NULL);
    d.write("tree\\a", "1");
    d.write("tree\\b", "2");
    int fd = open((d / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DIR *dir = fdopendir(fd);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dirfd(dir), fd);
    std::set<std::string> names;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    for (const std::string &n : names)
        EXPECT_EQ(unlinkat(dirfd(dir), n.c_str(), 0), 0);
    EXPECT_EQ(closedir(dir), 0);
    EXPECT_TRUE(RemoveDirectoryA((d / "tree").c_str())); /* empty now, and no longer held */
}

TEST(PosixWin, RealpathOfExistingPathsOnly)
{
    tmp_dir d;
    d.write("x", "1");
    char out[PATH_MAX];
    std::string dotted = d.path + "\\.\\x";
    ASSERT_NE(realpath(dotted.c_str(), out), nullptr);
    EXPECT_EQ(std::string(out), d.path + "\\x");
    errno = 0;
    EXPECT_EQ(realpath((d / "missing").c_str(), out), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

/* A file stays open for reading and writing while another name is given to
 * it and while it is removed, as the spool's head segment is when the
 * sender rotates it; the descriptor still reads what it wrote. */
TEST(PosixWin, OpenFileCanBeRenamedAndRemoved)
{
    tmp_dir d;
    dir_fd dir(d.path);
    ASSERT_GE(dir.fd, 0);
    int fd = openat(dir.fd, "seg.0001", O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    EXPECT_EQ(renameat(dir.fd, "seg.0001", dir.fd, "seg.0001.done"), 0) << errno;
    EXPECT_EQ(read_file(d / "seg.0001.done"), "abc");
    EXPECT_EQ(unlinkat(dir.fd, "seg.0001.done", 0), 0) << errno;
    char got[3] = {0};
    EXPECT_EQ(pread(fd, got, 3, 0), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    close(fd);
    struct stat st;
    errno = 0;
    EXPECT_EQ(fstatat(dir.fd, "seg.0001.done", &st, AT_SYMLINK_NOFOLLOW), -1);
    EXPECT_EQ(errno, ENOENT);
}

/* pwrite and pread work at the offset given and leave the file position
 * where write left it; writev puts the pieces down in order, in one piece;
 * ftruncate cuts and extends with zeros. */
TEST(PosixWin, PositionedGatheredWritesAndTruncation)
{
    tmp_dir d;
    int fd = open((d / "spool").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    EXPECT_EQ(pwrite(fd, "AB", 2, 3), 2);
    EXPECT_EQ(pwrite(fd, "\r\n", 2, 12), 2); /* past the end: the gap reads as zeros */
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
    char got[16] = {0};
    EXPECT_EQ(pread(fd, got, sizeof got, 0), 14); /* short at the end only */
    EXPECT_EQ(std::string(got, 14), std::string("012AB56789\0\0\r\n", 14));
    errno = 0;
    EXPECT_EQ(pread(fd, got, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);

    ASSERT_EQ(ftruncate(fd, 4), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_END), 4);
    char head[] = "{\"a\":1}", nl[] = "\n";
    struct iovec iov[] = {{head, 7}, {nl, 1}, {nullptr, 0}, {head, 7}};
    EXPECT_EQ(writev(fd, iov, 4), 15);
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(read_file(d / "spool"), "012A{\"a\":1}\n{\"a\":1}");
    ASSERT_EQ(ftruncate(fd, 20), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 20);
    close(fd);

    errno = 0;
    EXPECT_EQ(pwrite(fd, "x", 1, 0), -1); /* closed */
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(ftruncate(fd, 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(fsync(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

/* The path calls: rename replaces, link gives a file a second name (both
 * names show two links and one file identity), lstat tells kinds apart,
 * unlink removes a name; AT_FDCWD takes a name as it is. */
TEST(PosixWin, PathCallsAndLinks)
{
    tmp_dir d;
    std::string a = d.write("status", "old"), b = d.write("status.tmp", "new");
    EXPECT_EQ(rename(b.c_str(), a.c_str()), 0) << errno;
    EXPECT_EQ(read_file(a), "new");
    errno = 0;
    EXPECT_EQ(rename(b.c_str(), a.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    std::string again = d / "status.again";
    ASSERT_EQ(link(a.c_str(), again.c_str()), 0) << errno;
    errno = 0;
    EXPECT_EQ(link(a.c_str(), again.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    struct stat one, two, other;
    ASSERT_EQ(lstat(a.c_str(), &one), 0);
    ASSERT_EQ(fstatat(AT_FDCWD, again.c_str(), &two, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(one.st_mode));
    EXPECT_EQ(one.st_nlink, 2);
    EXPECT_EQ(two.st_nlink, 2);
    EXPECT_EQ(one.st_dev, two.st_dev);
    EXPECT_EQ(one.st_ino, two.st_ino);
    std::string lone = d.write("lone", "x");
    ASSERT_EQ(lstat(lone.c_str(), &other), 0);
    EXPECT_EQ(other.st_nlink, 1);
    EXPECT_NE(other.st_ino, one.st_ino);
    ASSERT_EQ(lstat(d.path.c_str(), &other), 0);
    EXPECT_TRUE(S_ISDIR(other.st_mode));
    EXPECT_FALSE(S_ISSOCK(other.st_mode) || S_ISBLK(other.st_mode));

    EXPECT_EQ(unlink(again.c_str()), 0);
    ASSERT_EQ(lstat(a.c_str(), &one), 0);
    EXPECT_EQ(one.st_nlink, 1);
    errno = 0;
    EXPECT_EQ(unlink(again.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(lstat(again.c_str(), &one), -1);
    EXPECT_EQ(errno, ENOENT);

    int fd = openat(AT_FDCWD, a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
}

/* fsync of a directory descriptor succeeds (renames into it are already
 * on disk), as the spool asks after it moves a segment in. */
TEST(PosixWin, SyncOfADirectorySucceeds)
{
    tmp_dir d;
    d.write("a.tmp", "1");
    dir_fd dir(d.path);
    ASSERT_GE(dir.fd, 0);
    ASSERT_EQ(renameat2(dir.fd, "a.tmp", dir.fd, "a", RENAME_NOREPLACE), 0);
    EXPECT_EQ(fsync(dir.fd), 0) << errno;
    EXPECT_EQ(fdatasync(dir.fd), 0) << errno;
}

TEST(PosixWin, MemmemFindsTheFirstWholeMatch)
{
    const std::string hay("ab\0abXabc\0abc", 13);
    struct row {
        std::string needle;
        long at; /* -1: not found */
    } rows[] = {
        {"", 0},
        {"a", 0},
        {"abc", 6},
        {std::string("c\0a", 3), 8},
        {std::string("\0abc", 4), 9},
        {"abd", -1},
        {std::string("ab\0abXabc\0abcX", 14), -1}, /* longer than the haystack */
        {"c", 8},
    };
    for (const row &r : rows) {
        const void *hit = memmem(hay.data(), hay.size(), r.needle.data(), r.needle.size());
        long at = hit == nullptr ? -1 : (long)((const char *)hit - hay.data());
        EXPECT_EQ(at, r.at) << "needle of " << r.needle.size() << " bytes";
    }
    EXPECT_EQ(memmem(hay.data(), 0, "a", 1), nullptr);
}

TEST(PosixWin, GetrandomFillsTheWholeBuffer)
{
    std::vector<unsigned char> a(64, 0), b(64, 0);
    ASSERT_EQ(getrandom(a.data(), a.size(), 0), (ssize_t)a.size());
    ASSERT_EQ(getrandom(b.data(), b.size(), GRND_NONBLOCK), (ssize_t)b.size());
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<unsigned char>(64, 0));
}

} // namespace
