/* Every envelope is valid UTF-8, whatever bytes the capture plugin delivered:
 * texts sent in that byte form (parent, user names, tree nodes) have each
 * invalid byte replaced by U+FFFD, and the good text around it is kept. */
#include <string.h>

#include <cjson/cJSON.h>

#include "memtrojans_api.h"
#include "mt_report.h"
#include "report_fixture.h"

namespace {

const char k_fffd[] = "\xEF\xBF\xBD";

struct bad_bytes {
    const char *what;
    const char *bytes;
    int replaced; /* U+FFFD written for them */
} const k_bad[] = {
    {"lone continuation", "\x80", 1},
    {"truncated sequence", "\xE2\x82", 2},
    {"overlong", "\xC0\xAF", 2},
    {"surrogate", "\xED\xA0\x80", 3},
    {"0xff", "\xFF", 1},
};

std::string replaced(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += k_fffd;
    return s;
}

std::string text_of(cJSON *obj, const char *key)
{
    cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

} // namespace

TEST_F(Report, InvalidBytesOfDeliveredTextsBecomeReplacementCharacters)
{
    for (const bad_bytes &b : k_bad) {
        std::string bad = std::string("bad") + b.bytes + "dir";
        std::string good = "bad" + replaced(b.replaced) + "dir";
        process_info self = fixed_record(2147480000, 4000, 3, bad);
        process_info parent = fixed_record(4000, 1, 77, bad);
        process_info node = fixed_record(1, 0, 1, bad);
        set_parent(&parent);
        set_chain({self, parent, node});

        ASSERT_EQ(mt_upload_detection(&self, 0), 0) << b.what;
        api_info api;
        memset(&api, 0, sizeof api);
        strcpy(api.event_id, "PROC_TEST");
        strcpy(api.event_name, "proc_test");
        ASSERT_EQ(upload_proc_info(&self, &api), 0) << b.what;
        auto sent = uploads();
        ASSERT_GE(sent.size(), 2u);
        for (size_t i = sent.size() - 2; i < sent.size(); i++) {
            const std::string &envelope = sent[i];
            EXPECT_TRUE(obx_utf8_is_valid(envelope.c_str())) << b.what;
            cJSON *event = cJSON_Parse(message_of(envelope).c_str());
            ASSERT_NE(event, nullptr) << b.what;
            EXPECT_EQ(text_of(event, "parent_ppath"), "/usr/bin/" + good) << b.what;
            EXPECT_EQ(text_of(event, "parent_pcmd_line"), good + " --name \"x\"") << b.what;
            EXPECT_EQ(text_of(event, "parent_puser_name"), "u_" + good) << b.what;
            EXPECT_EQ(text_of(event, "parent_papp_type"),
                      "service:/system.slice/" + good + ".service")
                << b.what;
            EXPECT_EQ(text_of(event, "process_user_name"), "u_" + good) << b.what;
            EXPECT_EQ(text_of(event, "process_path"), "/usr/bin/" + good) << b.what;
            cJSON *trees = cJSON_GetObjectItemCaseSensitive(event, "proc_trees");
            if (i == sent.size() - 2) { /* the detection event's tree */
                ASSERT_EQ(cJSON_GetArraySize(trees), 1) << b.what;
                cJSON *n = cJSON_GetArrayItem(trees, 0);
                EXPECT_EQ(text_of(n, "process_path"), "/usr/bin/" + good) << b.what;
                EXPECT_EQ(text_of(n, "process_cmd_line"), good + " --name \"x\"") << b.what;
                EXPECT_EQ(text_of(n, "process_user_name"), "u_" + good) << b.what;
            }
            cJSON_Delete(event);
        }
    }
}
