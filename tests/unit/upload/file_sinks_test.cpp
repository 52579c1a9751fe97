/* The file-upload plugin's sinks and a hand-off whose file is gone (the
 * dump budget removed it before delivery): it is given up (acknowledged as
 * 2, which the sender counts as dropped), counted as gone, never listed or
 * uploaded as if it were sent; the hand-offs of files present go as usual. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "file_upload.h"
#include "sent_digests.h"
#include "upload_test_util.h"

namespace {

struct sink_case {
    const char *name;
    const char *ini; /* upload.ini text */
};

const sink_case k_sinks[] = {
    {"index", ""},
#if defined(KVO_HAVE_CURL) || defined(_WIN32)
    /* A server that is never reached: the gone file is given up before. */
    {"multipart", "[server]\nfile_url = https://127.0.0.1:1/files\n"},
#endif
};

class FileSinkGone : public ::testing::TestWithParam<sink_case> {};

TEST_P(FileSinkGone, AHandOffOfAFileGoneIsGivenUpNotSent)
{
    const sink_case &c = GetParam();
    up_tmp t;
    test_log log;
    log.install(TEST_LOG_QUIET);
    fu_sent_open((t / "files_sent").c_str(), 16);
    ini_file *ini = ini_file_parse(c.ini, strlen(c.ini));
    const upload_sink_ops *ops = file_upload_choose_sink(ini, nullptr, 0);
    ASSERT_STREQ(ops->name, c.name);
    upload_sink_env env = {t.path.c_str(), t.path.c_str(), ini, "uuid", nullptr};
    void *state = nullptr;
    char err[256] = "";
    ASSERT_EQ(ops->open(&env, &state, err, sizeof err), 0) << err;

    std::string gone = t / "gone_dump";
    char *text = file_upload_record(3, gone.c_str(), "0123456789abcdef0123456789abcdef", "R1");
    ASSERT_NE(text, nullptr);
    upload_record rec = {1, text, (uint32_t)strlen(text)};
    uint8_t acked[1] = {0};
    uint64_t before = file_upload_gone_count();
    EXPECT_EQ(ops->send_batch(state, &rec, 1, acked, err, sizeof err), 0) << err;
    EXPECT_EQ(acked[0], 2) << "given up: dropped, not sent";
    EXPECT_EQ(file_upload_gone_count(), before + 1);
    EXPECT_FALSE(fu_sent_has("0123456789abcdef0123456789abcdef")) << "not remembered as sent";
    EXPECT_EQ(log.count_prefix("file_upload: hand-off 1 (" + gone + ") cannot be sent"), 1)
        << log.dump();
    if (std::string(c.name) == "index") {
        EXPECT_EQ(lines_of(read_file(t / "files.jsonl")).size(), 0u) << "not listed";
        /* A file present beside it is listed as before. */
        std::string here = t.write("present_dump", "bytes");
        char *t2 = file_upload_record(3, here.c_str(), "fedcba9876543210fedcba9876543210", "R1");
        upload_record two[2] = {{2, text, (uint32_t)strlen(text)}, {3, t2, (uint32_t)strlen(t2)}};
        uint8_t acked2[2] = {0, 0};
        EXPECT_EQ(ops->send_batch(state, two, 2, acked2, err, sizeof err), 0) << err;
        EXPECT_EQ(acked2[0], 2);
        EXPECT_EQ(acked2[1], 1);
        EXPECT_EQ(lines_of(read_file(t / "files.jsonl")).size(), 1u);
        free(t2);
    }
    free(text);
    ops->close(state);
    ini_file_free(ini);
    fu_sent_close();
    log.remove();
}

INSTANTIATE_TEST_SUITE_P(Sinks, FileSinkGone, ::testing::ValuesIn(k_sinks),
                         [](const ::testing::TestParamInfo<sink_case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
