/* Without the capture plugin every call tries to bind it again. A program of
 * its own, since a successful binding is kept for the life of the process. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "mem_scan_impl.h"

namespace {

TEST(NoCapture, EveryCallTriesAgainAndFails)
{
    char tmpl[] = "/tmp/kvo_nocap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    obx_set_module_dir(tmpl);
    test_log log;
    log.install(TEST_LOG_QUIET);
    process_info rec;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(get_process_info((uint32_t)getpid(), &rec), -100);
    EXPECT_EQ(log.count_prefix("load cap process module failed, errno: ", OBX_LOG_ERROR), 3);
    std::filesystem::remove_all(tmpl);
    log.remove();
    obx_set_module_dir(nullptr);
}

} // namespace
