#include "host/obxbase.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

std::string take(char *s)
{
    std::string r = s ? s : "<null>";
    FreeStr(s);
    return r;
}

struct Charset : ::testing::Test {
    void TearDown() override { obx_set_ansi_charset(nullptr); }
};

TEST_F(Charset, Utf8AnsiStillReplacesInvalidBytes)
{
    obx_set_ansi_charset("UTF-8");
    struct row {
        const char *in, *out;
    } rows[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         /* overlong '/' */
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, /* surrogate */
        {"end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},   /* cut sequence */
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"", ""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(take(AnsiToUtf8(r.in)), r.out) << r.in;
        EXPECT_EQ(take(Utf8ToAnsi(r.in)), r.out) << r.in;
        EXPECT_EQ(take(obx_utf8_sanitize(r.in)), r.out) << r.in;
        EXPECT_EQ(obx_utf8_is_valid(r.in), strcmp(r.in, r.out) == 0) << r.in;
    }
}

TEST_F(Charset, Latin1RoundTripAndUnmappable)
{
    obx_set_ansi_charset("ISO-8859-1");
    EXPECT_EQ(take(AnsiToUtf8("caf\xE9")), "caf\xC3\xA9");
    EXPECT_EQ(take(Utf8ToAnsi("caf\xC3\xA9")), "caf\xE9");
    /* the euro sign and an invalid byte have no Latin-1 form */
    EXPECT_EQ(take(Utf8ToAnsi("\xE2\x82\xAC=5")), "?=5");
    EXPECT_EQ(take(Utf8ToAnsi("a\xFF" "b")), "a?b");
}

TEST_F(Charset, DoubleByteAnsi)
{
#ifdef _WIN32
    /* Chinese Windows' ANSI code page (Wine does not convert GB18030, 54936) */
    obx_set_ansi_charset("CP936");
#else
    obx_set_ansi_charset("GB18030");
#endif
    EXPECT_EQ(take(AnsiToUtf8("\xD6\xD0\xCE\xC4")), "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(take(Utf8ToAnsi("\xE4\xB8\xAD\xE6\x96\x87")), "\xD6\xD0\xCE\xC4");
    /* a lead byte without its second byte */
    EXPECT_EQ(take(AnsiToUtf8("ab\xD6")), "ab\xEF\xBF\xBD");
}

TEST_F(Charset, NullInNullOut)
{
    EXPECT_EQ(AnsiToUtf8(nullptr), nullptr);
    EXPECT_EQ(Utf8ToAnsi(nullptr), nullptr);
    // take relies on this, as it also frees null results.
    FreeStr(nullptr);
    obx_set_ansi_charset("NO-SUCH-CHARSET");
    // An unknown charset fails the conversion even for plain ASCII.
    EXPECT_EQ(AnsiToUtf8("x"), nullptr);
}

} // namespace
