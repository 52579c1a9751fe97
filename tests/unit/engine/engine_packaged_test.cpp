/* Whether a deleted image's former path is an installed package's file:
 * fixture roots with a package database of their own, files present,
 * absent, replaced by links and directories, links that point out of the
 * root, the /lib and /usr/lib spellings, and a database that changes. */
#include "md_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct fixture_root {
    std::string dir;
    int fd = -1;
    fixture_root()
    {
        char tmpl[] = "/tmp/kvo-pkgroot-XXXXXX";
        dir = mkdtemp(tmpl);
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~fixture_root()
    {
        close(fd);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    void mkdirs(const std::string &rel)
    {
        std::string cmd = "mkdir -p '" + dir + "/" + rel + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void write(const std::string &rel, const std::string &text)
    {
        std::string p = dir + "/" + rel;
        mkdirs(p.substr(dir.size() + 1, p.rfind('/') - dir.size() - 1));
        FILE *f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    void link(const std::string &target, const std::string &rel)
    {
        ASSERT_EQ(symlink(target.c_str(), (dir + "/" + rel).c_str()), 0);
    }
};

} // namespace

TEST(PackagedFile, ListedRegularFilesOnlyWithinTheRoot)
{
    fixture_root r;
    r.write("var/lib/dpkg/info/tool.list", "/.\n/usr\n/usr/bin\n/usr/bin/tool\n/usr/bin/gone\n/usr/bin/link\n"
                                           "/usr/bin/dir\n/usr/bin/escape\n/opt/dropped-elsewhere\n");
    r.write("var/lib/dpkg/info/tool.md5sums", "0123 /usr/bin/unlisted\n");
    r.write("usr/bin/tool", "new version");
    r.write("usr/bin/unlisted", "dropped");
    r.link("/usr/bin/tool", "usr/bin/link"); /* a link, even to a listed file */
    r.mkdirs("usr/bin/dir");
    r.link("/etc/hostname", "usr/bin/escape"); /* the host's file, not the root's */
    struct {
        const char *path;
        int packaged;
    } cases[] = {
        {"/usr/bin/tool", 1},     {"/usr/bin/gone", 0},   {"/usr/bin/link", 0},
        {"/usr/bin/dir", 0},      {"/usr/bin/escape", 0}, {"/usr/bin/unlisted", 0},
        {"/usr/bin/../bin/tool", 0}, {"usr/bin/tool", 0}, {"/usr/bin", 0},
    };
    for (const auto &c : cases) {
        std::string listed;
        EXPECT_EQ(md_packaged_file(r.fd, c.path, &listed), c.packaged) << c.path;
        if (c.packaged) {
            EXPECT_EQ(listed, c.path);
        }
    }
}

TEST(PackagedFile, NoDatabaseOrADatabaseOutsideTheRootExemptsNothing)
{
    fixture_root bare;
    bare.write("usr/bin/tool", "x");
    EXPECT_EQ(md_packaged_file(bare.fd, "/usr/bin/tool", nullptr), 0);

    /* var/lib/dpkg a link to a database outside the root: resolved inside. */
    fixture_root outside;
    outside.write("var/lib/dpkg/info/tool.list", "/usr/bin/tool\n");
    fixture_root linked;
    linked.write("usr/bin/tool", "x");
    linked.mkdirs("var/lib");
    linked.link(outside.dir + "/var/lib/dpkg", "var/lib/dpkg");
    EXPECT_EQ(md_packaged_file(linked.fd, "/usr/bin/tool", nullptr), 0);
}

TEST(PackagedFile, TheOtherSpellingOfAMergedUsrCountsForTheSameFile)
{
    fixture_root r;
    r.write("var/lib/dpkg/info/libc.list", "/lib/x86_64-linux-gnu/libc.so.6\n/usr/bin/only-usr\n");
    r.write("usr/lib/x86_64-linux-gnu/libc.so.6", "libc");
    r.write("usr/bin/only-usr", "x");
    r.link("usr/lib", "lib");
    r.link("usr/bin", "bin");
    std::string listed;
    EXPECT_EQ(md_packaged_file(r.fd, "/usr/lib/x86_64-linux-gnu/libc.so.6", &listed), 1);
    EXPECT_EQ(listed, "/lib/x86_64-linux-gnu/libc.so.6");
    EXPECT_EQ(md_packaged_file(r.fd, "/bin/only-usr", &listed), 1);
    EXPECT_EQ(listed, "/usr/bin/only-usr");

    /* Without the link the other spelling is another file: not counted. */
    fixture_root split;
    split.write("var/lib/dpkg/info/libc.list", "/lib/x86_64-linux-gnu/libc.so.6\n");
    split.write("usr/lib/x86_64-linux-gnu/libc.so.6", "a copy");
    split.write("lib/x86_64-linux-gnu/libc.so.6", "libc");
    EXPECT_EQ(md_packaged_file(split.fd, "/usr/lib/x86_64-linux-gnu/libc.so.6", nullptr), 0);
    EXPECT_EQ(md_packaged_file(split.fd, "/lib/x86_64-linux-gnu/libc.so.6", nullptr), 1);
}

TEST(PackagedFile, AChangedDatabaseIsReadAgain)
{
    fixture_root r;
    r.write("var/lib/dpkg/info/a.list", "/usr/bin/a\n");
    r.write("usr/bin/a", "a");
    r.write("usr/bin/b", "b");
    EXPECT_EQ(md_packaged_file(r.fd, "/usr/bin/a", nullptr), 1);
    EXPECT_EQ(md_packaged_file(r.fd, "/usr/bin/b", nullptr), 0);
    /* As dpkg installs a package: a new list renamed into place. The
     * directory's mtime is set apart explicitly, as a coarse clock may
     * give both states the same one. */
    r.write("var/lib/dpkg/info/b.list-new", "/usr/bin/b\n");
    std::string info = r.dir + "/var/lib/dpkg/info";
    ASSERT_EQ(rename((info + "/b.list-new").c_str(), (info + "/b.list").c_str()), 0);
    struct timespec times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, info.c_str(), times, 0), 0);
    EXPECT_EQ(md_packaged_file(r.fd, "/usr/bin/b", nullptr), 1);
    ASSERT_EQ(unlink((info + "/a.list").c_str()), 0);
    times[0].tv_sec = times[1].tv_sec = 2;
    ASSERT_EQ(utimensat(AT_FDCWD, info.c_str(), times, 0), 0);
    EXPECT_EQ(md_packaged_file(r.fd, "/usr/bin/a", nullptr), 0);
}
