#include "platform/install_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/* The build directory as the running program sees it. On Windows the path
 * has '\\' separators, and a Unix build path is seen through Wine's drive
 * Z:, which maps the Unix root. */
std::string native_path(std::string unix_path)
{
#ifdef _WIN32
    if (!unix_path.empty() && unix_path[0] == '/')
        unix_path = "Z:" + unix_path;
    for (char &c : unix_path)
        if (c == '/')
            c = '\\';
#endif
    return unix_path;
}

TEST(PathParent, CutsTheLastComponent)
{
    struct row {
        const char *in;
        const char *out; /* null: refused */
    } rows[] = {
        {"/opt/kvo/bin/kvo-agent", "/opt/kvo/bin"},
        {"/opt/kvo/bin", "/opt/kvo"},
        {"/opt/kvo/bin/", "/opt/kvo"},         /* a trailing '/' names the same directory */
        {"/opt//kvo", "/opt"},                 /* doubled separators are one */
        {"/bin/kvo-agent (deleted)", "/bin"},  /* a replaced executable's link */
        {"/bin", "/"},
        {"/kvo-agent", "/"},
        {"/", "/"},
        {"//", "/"},
        {"kvo-agent", nullptr},
        {"", nullptr},
#ifdef _WIN32
        {"C:\\kvo\\bin\\kvo-agent.exe", "C:\\kvo\\bin"},
        {"C:\\kvo\\bin\\", "C:\\kvo"},
        {"C:\\kvo/bin", "C:\\kvo"},          /* either separator */
        {"C:\\kvo", "C:\\"},                 /* the drive's root is kept whole */
        {"C:\\", "C:\\"},
        {"C:", nullptr},                     /* no separator: nothing to cut */
        {"kvo\\bin", "kvo"},
#endif
    };
    for (const row &r : rows) {
        char out[64] = "junk";
        int rc = kvo_path_parent(r.in, out, sizeof out);
        if (r.out) {
            EXPECT_EQ(rc, 0) << r.in;
            EXPECT_STREQ(out, r.out) << r.in;
        } else {
            EXPECT_EQ(rc, -1) << r.in;
        }
    }
}

TEST(PathParent, RefusesWhatDoesNotFit)
{
    char out[16];
    // "/1234567" has 8 characters and needs 9 bytes with its zero, so 9 is the exact fit and 8 is
    // one short. The array itself is larger than either size passed.
    EXPECT_EQ(kvo_path_parent("/1234567/x", out, 9), 0);
    EXPECT_STREQ(out, "/1234567");
    EXPECT_EQ(kvo_path_parent("/1234567/x", out, 8), -1);
    EXPECT_EQ(kvo_path_parent(nullptr, out, sizeof out), -1);
    EXPECT_EQ(kvo_path_parent("/a/b", nullptr, 8), -1);
    EXPECT_EQ(kvo_path_parent("/a/b", out, 0), -1);
}

/* The unit tests run from <build>/tests, and the build tree mirrors the
 * install tree, so the root is the build directory. */
TEST(InstallRoot, IsTheParentOfTheProgramsDirectory)
{
    char dir[4096], root[4096];
    ASSERT_EQ(kvo_self_exe_dir(dir, sizeof dir), 0);
    EXPECT_EQ(std::string(dir), native_path(std::string(KVO_BINARY_DIR) + "/tests"));
    ASSERT_EQ(kvo_install_root(root, sizeof root), 0);
    EXPECT_EQ(std::string(root), native_path(KVO_BINARY_DIR));
    /* asked again, the same answer */
    char again[4096];
    ASSERT_EQ(kvo_install_root(again, sizeof again), 0);
    EXPECT_STREQ(again, root);
}

TEST(InstallRoot, ShortBuffersAreRefusedAndLeftEmpty)
{
    std::string root = native_path(KVO_BINARY_DIR);
    std::string dir = native_path(std::string(KVO_BINARY_DIR) + "/tests");
    std::string out(root.size() + 8, 'x');
    EXPECT_EQ(kvo_install_root(out.data(), root.size()), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(kvo_install_root(out.data(), root.size() + 1), 0);
    EXPECT_EQ(std::string(out.c_str()), root);
    std::string d(dir.size() + 8, 'x');
    EXPECT_EQ(kvo_self_exe_dir(d.data(), dir.size()), -1);
    EXPECT_EQ(d[0], '\0');
    EXPECT_EQ(kvo_install_root(nullptr, 16), -1);
    EXPECT_EQ(kvo_self_exe_dir(nullptr, 16), -1);
}

} // namespace
