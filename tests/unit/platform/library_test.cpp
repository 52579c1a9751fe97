/*
 * Checks how Windows library names turn into shared object paths, and how loading, symbol lookup
 * and closing report their outcome. The mapping cases compare strings only, so their directory /m
 * need not exist; the loading case uses the build's real lib directory. The directory set here
 * outlasts a test, so whoever sets one puts the default back with null.
 */
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LibraryDir : ::testing::Test {
    void SetUp() override { kvo_library_dir_set("/m"); }
    void TearDown() override { kvo_library_dir_set(nullptr); }
};

TEST_F(LibraryDir, NamesAreMapped)
{
    // A name without '/' gets the directory in front; one with '/' keeps its path, even a relative
    // one. The ending is replaced in either letter case, but only as a whole suffix: "a.dllx" and
    // "dll" keep theirs.
    struct row {
        const char *in;
        const char *out;
    } rows[] = {
        {"kvo_cap_process.4.dll", "/m/kvo_cap_process.4.so"},
        {"UPPER.DLL", "/m/UPPER.so"},
        {"/opt/kvo/bin/../bin/mdengine.dll", "/opt/kvo/bin/../bin/mdengine.so"},
        {"sub/x.dll", "sub/x.so"},
        {"libfoo.so", "/m/libfoo.so"},
        {"a.dllx", "/m/a.dllx"},
        {"dll", "/m/dll"},
        {".dll", "/m/.so"},
    };
    for (const row &r : rows) {
        char out[256];
        ASSERT_EQ(kvo_map_library_name(r.in, out, sizeof out), 0) << r.in;
        EXPECT_STREQ(out, r.out);
    }
    // The full result "/m/long_name.so" needs 16 bytes. With 8, the call fails but leaves the
    // first 7 characters and a zero.
    char small[8];
    EXPECT_EQ(kvo_map_library_name("long_name.dll", small, sizeof small), -1);
    EXPECT_STREQ(small, "/m/long");
    char out[16];
    EXPECT_EQ(kvo_map_library_name("", out, sizeof out), -1);
    EXPECT_EQ(kvo_map_library_name(nullptr, out, sizeof out), -1);
}

TEST(Library, LoadsAMappedNameAndFindsSymbols)
{
    kvo_library_dir_set(KVO_BINARY_DIR "/lib");
    HANDLE lib = LoadLibraryA("libkvo_platform.dll");
    ASSERT_NE(lib, nullptr) << kvo_library_error();
    // Equal addresses mean the handle reaches the library this program already uses, not a second
    // copy.
    EXPECT_EQ(kvo_library_symbol(lib, "GetLastError"), (void *)&GetLastError);
    // Cleared first, so the code read below must come from the failed lookup.
    SetLastError(0);
    EXPECT_EQ(kvo_library_symbol(lib, "no_such_symbol"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(CloseHandle(lib));
    EXPECT_FALSE(kvo_library_close(lib));
    kvo_library_dir_set(nullptr);
}

TEST(Library, MissingModuleSetsModNotFound)
{
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("/nonexistent/dir/mdengine.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(std::string(kvo_library_error()), "");
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Library, DefaultDirIsBinNextToTheProgramsDirectory)
{
    kvo_library_dir_set(nullptr);
    char dir[4096];
    ASSERT_EQ(kvo_library_dir_get(dir, sizeof dir), 0);
    /* the test runs from <build>/tests, so "@" is <build>/bin */
    EXPECT_EQ(std::string(dir), std::string(KVO_BINARY_DIR) + "/bin");
}

} // namespace
