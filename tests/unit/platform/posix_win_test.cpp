/* Windows: the POSIX file calls of platform/posix_win.h, with the results
 * the plugin's Linux code relies on (its caches and dumps go through them). */
#include "platform/posix_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <set>
#include <string>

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

} // namespace
