/*
 * Checks how template paths and module names are resolved against a root directory, and how the
 * Win32-style loader and error calls behave on top of that. The root and the module directory are
 * process-wide settings: a test sets them, calls the lookup functions and compares the resulting
 * strings. The loader tests then open built libraries through the same name mapping. A last test
 * drives the uptime from a virtual clock.
 */
#include "host/obxbase.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Root : ::testing::Test {
    void TearDown() override
    {
        // Null puts the defaults back, so a root or module directory set by one test cannot leak
        // into the next.
        obx_set_root(nullptr);
        obx_set_module_dir(nullptr);
    }
};

TEST_F(Root, AtBecomesRootBin)
{
    obx_set_root("/opt/kvo/");
    EXPECT_STREQ(obx_get_root(), "/opt/kvo");
    struct row {
        const char *tmpl;
        const char *out;
    } rows[] = {
        {"@/../config/mem_scan.ini", "/opt/kvo/bin/../config/mem_scan.ini"},
        {"@/../var/log/agent/mem_scan", "/opt/kvo/bin/../var/log/agent/mem_scan"},
        {"@", "/opt/kvo/bin"},
        {"/etc/x@y", "/etc/x@y"},
        {"rel/@", "rel/@"},
        {"", ""},
    };
    // Only a leading @ is replaced, so "/etc/x@y" and "rel/@" come back unchanged, and ".." is
    // kept as written rather than resolved.
    for (const row &r : rows) {
        char out[512];
        EXPECT_EQ(dirutils_path_transform(r.tmpl, out, sizeof out), 0) << r.tmpl;
        EXPECT_STREQ(out, r.out);
    }
}

TEST_F(Root, CutAndMissingArgumentsFail)
{
    obx_set_root("/opt/kvo");
    char out[16];
    // The 16 bytes hold the first 15 characters and the terminator; the cut result stays readable
    // although the call fails.
    EXPECT_EQ(dirutils_path_transform("@/../config/mem_scan.ini", out, sizeof out), -1);
    EXPECT_STREQ(out, "/opt/kvo/bin/..");
    /* exactly fitting is not cut */
    char fit[13];
    EXPECT_EQ(dirutils_path_transform("@", fit, sizeof fit), 0);
    EXPECT_STREQ(fit, "/opt/kvo/bin");
    EXPECT_EQ(dirutils_path_transform(nullptr, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(dirutils_path_transform("@", nullptr, 10), -1);
    EXPECT_EQ(dirutils_path_transform("@", out, 0), -1);
}

TEST_F(Root, DefaultIsTheParentOfTheProgramsDirectory)
{
    obx_set_root(nullptr);
    EXPECT_STREQ(obx_get_root(), KVO_BINARY_DIR);
}

TEST_F(Root, ModuleNamesFollowRootAndModuleDir)
{
    obx_set_root("/opt/kvo");
    char out[256];
    ASSERT_EQ(obx_map_module_name("kvo_cap_process.4.dll", out, sizeof out), 0);
    EXPECT_STREQ(out, "/opt/kvo/bin/kvo_cap_process.4.so");
    obx_set_module_dir("/work/fakes");
    ASSERT_EQ(obx_map_module_name("kvo_upload2mgr.2.dll", out, sizeof out), 0);
    EXPECT_STREQ(out, "/work/fakes/kvo_upload2mgr.2.so");
    ASSERT_EQ(obx_map_module_name("/opt/kvo/bin/../bin/mdengine.dll", out, sizeof out), 0);
    EXPECT_STREQ(out, "/opt/kvo/bin/../bin/mdengine.so");
    obx_set_module_dir(nullptr);
    ASSERT_EQ(obx_map_module_name("x.dll", out, sizeof out), 0);
    EXPECT_STREQ(out, "/opt/kvo/bin/x.so");
}

TEST_F(Root, DllOpenFindsModulesInTheModuleDir)
{
    obx_set_module_dir(KVO_BINARY_DIR "/lib");
    void *h = dll_open("libkvo_platform.dll");
    ASSERT_NE(h, nullptr) << kvo_library_error();
    // Equal addresses show that the handle refers to the library instance this program already
    // uses, not a second copy.
    EXPECT_EQ(dll_get_addr(h, "SetLastError"), (void *)&SetLastError);
    SetLastError(0);
    EXPECT_EQ(dll_get_addr(h, "no_such_entry"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(dll_close(h), 0);

    SetLastError(0);
    EXPECT_EQ(dll_open("kvo_missing.7.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(Root, LoadLibraryHandlesWorkWithDllCalls)
{
    std::string path = std::string(KVO_BINARY_DIR) + "/lib/libobxbase.dll";
    HANDLE h = LoadLibraryA(path.c_str());
    ASSERT_NE(h, nullptr) << kvo_library_error();
    EXPECT_EQ(dll_get_addr(h, "dll_open"), (void *)&dll_open);
    EXPECT_EQ(dll_close(h), 0);
    // The first close ended the handle's validity, so a repeat is reported as an error.
    EXPECT_EQ(dll_close(h), -1);
}

TEST(Uptime, ComesFromTheClockSeam)
{
    kvo_clock_use_virtual(123456, 0, 0);
    EXPECT_EQ(get_uptime_msec(), 123456u);
    Sleep(1000);
    EXPECT_EQ(get_uptime_msec(), 124456u);
    kvo_clock_use_real();
}

} // namespace
