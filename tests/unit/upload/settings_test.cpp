/* The upload settings that are refused or not used as written: a plaintext
 * or too long URL for either plugin, and numbers that fall back to their
 * default or are clamped, each reported with the value used. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common/log_capture.h"
#include "file_upload.h"
#include "sink.h"

namespace {

struct url_case {
    const char *value;      /* the URL */
    const char *allow;      /* allow_plaintext text, null: not set */
    bool accepted;
    bool warned;            /* an accepted plaintext URL logs a warning */
};

const url_case k_url_cases[] = {
    {"https://x/p", nullptr, true, false},
    {"HTTPS://x/p", nullptr, true, false},
    {"http://x/p", nullptr, false, false},
    {"HTTP://x/p", nullptr, false, false},
    {"Http://x/p", nullptr, false, false},
    {"http://x/p", "0", false, false},
    {"http://x/p", "yes", false, false},
    {"http://x/p", "1", true, true},
    {"HTTP://x/p", "1", true, true},
    {"https://x/p", "1", true, false},
};

struct chooser {
    const char *key;
    const char *sink; /* the sink the URL chooses */
    const upload_sink_ops *(*choose)(ini_file *, char *, size_t);
};

#ifdef KVO_HAVE_HTTPS
/* The URL checks as the HTTPS sinks' choosers make them. */
const chooser k_choosers[] = {
    {"url", "https", upload_choose_sink},
#if defined(KVO_HAVE_CURL) || defined(_WIN32)
    {"file_url", "multipart", file_upload_choose_sink},
#endif
};

TEST(UploadUrl, PlaintextIsRefusedUnlessAllowedAndThenWarned)
{
    for (const chooser &ch : k_choosers) {
        for (const url_case &c : k_url_cases) {
            std::string text = std::string("[server]\n") + ch.key + " = " + c.value + "\n";
            if (c.allow)
                text += std::string("allow_plaintext = ") + c.allow + "\n";
            SCOPED_TRACE(text);
            test_log log;
            log.install(TEST_LOG_QUIET);
            ini_file *ini = ini_file_parse(text.c_str(), text.size());
            char err[UPLOAD_ERR_TEXT] = "";
            const upload_sink_ops *s = ch.choose(ini, err, sizeof err);
            std::string plain = std::string("upload.ini: [server] ") + ch.key +
                                " is a plaintext http:// URL";
            if (c.accepted) {
                ASSERT_NE(s, nullptr) << err;
                EXPECT_STREQ(s->name, ch.sink);
            } else {
                EXPECT_EQ(s, nullptr);
                EXPECT_EQ(std::string(err).rfind(plain, 0), 0u) << err;
                EXPECT_NE(std::string(err).find("allow_plaintext = 1"), std::string::npos) << err;
            }
            EXPECT_EQ(log.count_prefix(plain, OBX_LOG_WARN), c.warned ? 1 : 0) << log.dump();
            ini_file_free(ini);
            log.remove();
        }
    }
}

TEST(UploadUrl, ATooLongUrlIsRefusedNotCut)
{
    struct row {
        size_t len;
        bool accepted;
    };
    const row rows[] = {{UPLOAD_URL_MAX, true}, {UPLOAD_URL_MAX + 1, false}, {10240, false}};
    for (const chooser &ch : k_choosers) {
        for (const row &r : rows) {
            std::string url = "https://x/";
            url += std::string(r.len - url.size(), 'a');
            std::string text = std::string("[server]\n") + ch.key + " = " + url + "\n";
            SCOPED_TRACE(std::string(ch.key) + " of " + std::to_string(r.len));
            ini_file *ini = ini_file_parse(text.c_str(), text.size());
            char err[UPLOAD_ERR_TEXT] = "";
            const upload_sink_ops *s = ch.choose(ini, err, sizeof err);
            if (r.accepted) {
                ASSERT_NE(s, nullptr) << err;
                EXPECT_STREQ(s->name, ch.sink);
            } else {
                EXPECT_EQ(s, nullptr);
                EXPECT_EQ(std::string(err),
                          std::string("upload.ini: [server] ") + ch.key + " is " +
                              std::to_string(r.len) + " characters long, more than the 2047 "
                              "allowed; refused");
            }
            ini_file_free(ini);
        }
    }
}
#endif

TEST(UploadSettings, ANumberNotUsedAsWrittenIsReportedWithTheValueUsed)
{
    struct row {
        const char *text; /* null: key missing */
        int64_t used;
        const char *warning; /* null: none */
    };
    /* [spool] batch_max: default 500, 1 to 100000. */
    const row rows[] = {
        {nullptr, 500, nullptr},
        {"", 500, nullptr},
        {"42", 42, nullptr},
        {"1", 1, nullptr},
        {"100000", 100000, nullptr},
        {"abc", 500, "upload.ini: [spool] batch_max = \"abc\" is not a decimal number "
                     "(1 to 100000); using 500"},
        {"12abc", 500, "upload.ini: [spool] batch_max = \"12abc\" is not a decimal number "
                       "(1 to 100000); using 500"},
        {"99999999999999999999", 500, "upload.ini: [spool] batch_max = "
                                      "\"99999999999999999999\" is not a decimal number "
                                      "(1 to 100000); using 500"},
        {"0", 1, "upload.ini: [spool] batch_max = \"0\" is below the least allowed "
                 "(1 to 100000); using 1"},
        {"-1", 1, "upload.ini: [spool] batch_max = \"-1\" is below the least allowed "
                  "(1 to 100000); using 1"},
        {"100001", 100000, "upload.ini: [spool] batch_max = \"100001\" is above the most "
                           "allowed (1 to 100000); using 100000"},
    };
    for (const row &r : rows) {
        std::string text = "[spool]\n";
        if (r.text)
            text += std::string("batch_max = ") + r.text + "\n";
        SCOPED_TRACE(text);
        test_log log;
        log.install(TEST_LOG_QUIET);
        ini_file *ini = ini_file_parse(text.c_str(), text.size());
        EXPECT_EQ(upload_setting_number(ini, "spool", "batch_max"), r.used);
        if (r.warning) {
            EXPECT_EQ(log.count(r.warning, OBX_LOG_WARN), 1) << log.dump();
        } else {
            EXPECT_EQ(log.size(), 0u) << log.dump();
        }
        ini_file_free(ini);
        log.remove();
    }
}

} // namespace
