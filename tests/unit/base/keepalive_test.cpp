#include "host/obxbase.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<obx_keepalive_entry> list_all()
{
    obx_keepalive_entry e[16];
    int n = obx_keepalive_list(e, 16);
    // The count is capped at 16, so the copy cannot read past the array.
    return std::vector<obx_keepalive_entry>(e, e + (n < 16 ? n : 16));
}

struct Keepalive : ::testing::Test {
    void SetUp() override { kvo_clock_use_virtual(1000000, 1700000000, 0); }
    // Entries and clock outlive a single test, so both are put back here. The unload covers the
    // test's own thread.
    void TearDown() override
    {
        unload_keepalive_resource();
        kvo_clock_use_real();
    }
};

TEST_F(Keepalive, StaleOnlyWhenSilentLongerThanTimeout)
{
    ASSERT_EQ(load_keepalive_resource(), 0);
    ASSERT_EQ(reg_module("mem_scan", 300), 0);
    auto l = list_all();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_STREQ(l[0].name, "mem_scan");
    EXPECT_EQ(l[0].timeout_s, 300);
    EXPECT_EQ(l[0].stale, 0);

    kvo_clock_advance(300000); /* exactly the timeout: not yet stale */
    EXPECT_EQ(list_all()[0].stale, 0);
    kvo_clock_advance(1);
    EXPECT_EQ(list_all()[0].stale, 1);

    update_module_time(nullptr);
    l = list_all();
    EXPECT_EQ(l[0].stale, 0);
    EXPECT_EQ(l[0].last_ms, 1300001u);
}

TEST_F(Keepalive, EachThreadStampsItsOwnModule)
{
    ASSERT_EQ(reg_module("mem_scan", 300), 0);
    std::thread other([] {
        reg_module("cap_process", 60);
        kvo_clock_advance(61000);
        update_module_time(nullptr); /* refreshes cap_process only */
    });
    other.join();
    auto l = list_all();
    ASSERT_EQ(l.size(), 2u);
    for (const auto &e : l) {
        if (std::string(e.name) == "cap_process")
            EXPECT_EQ(e.stale, 0);
        else
            EXPECT_EQ(e.last_ms, 1000000u);
    }
    /* a thread that registered nothing changes nothing */
    std::thread stranger([] { update_module_time(nullptr); unload_keepalive_resource(); });
    stranger.join();
    EXPECT_EQ(list_all().size(), 2u);
    /* cap_process's thread has ended; a new registration takes its entry over */
    std::thread again([] {
        reg_module("cap_process", 60);
        unload_keepalive_resource();
    });
    again.join();
    l = list_all();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_STREQ(l[0].name, "mem_scan");
}

TEST_F(Keepalive, UnloadRemovesAndMayRepeat)
{
    unload_keepalive_resource(); /* before any registration */
    ASSERT_EQ(reg_module("mem_scan", 300), 0);
    unload_keepalive_resource();
    unload_keepalive_resource();
    EXPECT_EQ(list_all().size(), 0u);
    EXPECT_EQ(reg_module(nullptr, 300), -1);
    EXPECT_EQ(reg_module("x", 0), -1);
}

} // namespace
