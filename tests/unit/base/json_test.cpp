/*
 * Checks the additions to cJSON: items made with a text or number plus a second integer, and a
 * parser that keeps its result per thread. Items added to an object belong to it, so deleting the
 * object frees them, while the printed text is a separate buffer the caller frees. Trees from
 * cJSON_Parse2 are not deleted by the caller.
 */
#include "host/obxbase.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <thread>

namespace {

TEST(Json, ValueItemsPrintAsPlainValues)
{
    cJSON *obj = cJSON_CreateObject();
    cJSON *s = cJSON_CreateString2("C:\\a \"b\"", 17);
    ASSERT_NE(s, nullptr);
    // The second argument ends up in valueint and does not show in the printed text, where the
    // string looks like an ordinary one.
    EXPECT_EQ(s->valueint, 17);
    cJSON_AddItemToObject(obj, "path", s);
    cJSON_AddItemToObject(obj, "pid", cJSON_CreateNumber2(4242, 17));
    // 2^64 - 1 does not fit a double exactly and rounds to 2^64, hence 1.8446744073709552e+19 in
    // the output.
    cJSON_AddItemToObject(obj, "ts", cJSON_CreateNumber2(18446744073709551615.0, 3));
    cJSON_AddItemToObject(obj, "none", cJSON_CreateString2(nullptr, 1));
    char *text = cJSON_PrintUnformatted(obj);
    EXPECT_STREQ(text, "{\"path\":\"C:\\\\a \\\"b\\\"\",\"pid\":4242,\"ts\":1.8446744073709552e+19,\"none\":\"\"}");
    EXPECT_EQ(cJSON_GetObjectItem(obj, "pid")->valueint, 4242);
    free(text);
    cJSON_Delete(obj);
}

TEST(Json, ParseKeepsOneTreePerThread)
{
    char work[1024];
    cJSON *a = cJSON_Parse2("{\"pCommand\":\"/usr/bin/x -d\",\"pFilePath\":\"/usr/bin/x\"}", work, sizeof work);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(a, "pCommand")->valuestring, "/usr/bin/x -d");
    /* the next parse on this thread releases the first tree */
    cJSON *b = cJSON_Parse2("[1,2]", work, sizeof work);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(b), 2);
    EXPECT_EQ(cJSON_Parse2("{broken", work, sizeof work), nullptr);
    EXPECT_EQ(cJSON_Parse2(nullptr, work, sizeof work), nullptr);
    /* a thread's tree is released when the thread ends (leak checker) */
    std::thread t([] {
        char w[1024];
        EXPECT_NE(cJSON_Parse2("{\"k\":[1,2,3]}", w, sizeof w), nullptr);
    });
    t.join();
}

} // namespace
