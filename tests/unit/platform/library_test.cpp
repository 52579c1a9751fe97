#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

#ifdef _WIN32
/* On Windows the names stay as given, bare ones go under the library
 * directory with a backslash, and the handles are kernel32's modules. */
struct LibraryDir : ::testing::Test {
    void SetUp() override { kvo_library_dir_set("C:\\m\\"); }
    void TearDown() override { kvo_library_dir_set(nullptr); }
};

TEST_F(LibraryDir, NamesAreMapped)
{
    struct row {
        const char *in;
        const char *out;
    } rows[] = {
        {"kvo_cap_process.4.dll", "C:\\m\\kvo_cap_process.4.dll"},
        {"UPPER.DLL", "C:\\m\\UPPER.DLL"},
        {"C:\\kvo\\bin\\mdengine.dll", "C:\\kvo\\bin\\mdengine.dll"},
        {"sub\\x.dll", "sub\\x.dll"},
        {"sub/x.dll", "sub/x.dll"},
        {"D:x.dll", "D:x.dll"}, /* drive-relative: not under the directory */
    };
    for (const row &r : rows) {
        char out[256];
        ASSERT_EQ(kvo_map_library_name(r.in, out, sizeof out), 0) << r.in;
        EXPECT_STREQ(out, r.out);
    }
    char small[8];
    EXPECT_EQ(kvo_map_library_name("long_name.dll", small, sizeof small), -1);
    EXPECT_STREQ(small, "C:\\m\\lo");
    char out[16];
    EXPECT_EQ(kvo_map_library_name("", out, sizeof out), -1);
    EXPECT_EQ(kvo_map_library_name(nullptr, out, sizeof out), -1);
}

/* The symbol found is the loaded DLL's own: calling it answers with the
 * same clock table this program's import sees. */
TEST(Library, LoadsABareNameFromTheDirectoryAndFindsSymbols)
{
    kvo_library_dir_set(nullptr);
    char path[512];
    ASSERT_EQ(kvo_map_library_name("kvo_platform.dll", path, sizeof path), 0);
    HANDLE lib = kvo_library_open(path, 0);
    ASSERT_NE(lib, nullptr) << kvo_library_error();
    typedef const kvo_clock_ops *(*get_fn)(void);
    get_fn get = (get_fn)kvo_library_symbol(lib, "kvo_clock_get");
    ASSERT_NE(get, nullptr) << kvo_library_error();
    EXPECT_EQ(get(), kvo_clock_get());
    SetLastError(0);
    EXPECT_EQ(kvo_library_symbol(lib, "no_such_symbol"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    EXPECT_NE(std::string(kvo_library_error()), "");
    EXPECT_TRUE(kvo_library_close(lib));
}

TEST(Library, MissingModuleSetsModNotFound)
{
    SetLastError(0);
    char path[512];
    ASSERT_EQ(kvo_map_library_name("no_such_module.dll", path, sizeof path), 0);
    EXPECT_EQ(kvo_library_open(path, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    EXPECT_NE(std::string(kvo_library_error()), "");
    EXPECT_EQ(kvo_library_open(nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

TEST(Library, DefaultDirIsBinNextToTheProgramsDirectory)
{
    kvo_library_dir_set(nullptr);
    char dir[4096];
    ASSERT_EQ(kvo_library_dir_get(dir, sizeof dir), 0);
    /* the test runs from <build>\\tests under Wine's Z: drive */
    std::string want = "Z:" + std::string(KVO_BINARY_DIR) + "/bin";
    for (char &c : want)
        if (c == '/')
            c = '\\';
    EXPECT_EQ(std::string(dir), want);
}

#else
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

#endif

} // namespace
