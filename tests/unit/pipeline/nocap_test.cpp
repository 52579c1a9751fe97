/* Without the capture plugin every call tries to bind it again. A program of
 * its own, since a successful binding is kept for the life of the process. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mem_scan_impl.h"

namespace {

std::vector<std::string> g_lines;

void capture(int level, const char *module, int line, const char *text, void *ctx)
{
    if (level == 0)
        g_lines.push_back(text);
}

TEST(NoCapture, EveryCallTriesAgainAndFails)
{
    char tmpl[] = "/tmp/kvo_nocap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    obx_set_module_dir(tmpl);
    obx_log_set_sink(capture, nullptr);
    obx_log_set_level(-1);
    process_info rec;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(get_process_info((uint32_t)getpid(), &rec), -100);
    int failures = 0;
    for (const std::string &l : g_lines)
        failures += l.rfind("load cap process module failed, errno: ", 0) == 0;
    EXPECT_EQ(failures, 3);
    std::filesystem::remove_all(tmpl);
    obx_log_set_sink(nullptr, nullptr);
    obx_set_module_dir(nullptr);
}

} // namespace
