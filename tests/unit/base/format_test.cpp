#include "host/obxbase.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>

namespace {

// One table row: run formats into the buffer and size it is given and passes on the return value
// of str_snprintf.
struct fmt_case {
    const char *expected;
    std::function<int(char *, int)> run;
};

// The format and its arguments sit inside a lambda and are evaluated when the row is run, not when
// the table is built. The lambda captures nothing, so a row may use constants and static objects
// but no local variables of the test.
#define CASE(expected, ...) \
    fmt_case { expected, [](char *b, int n) { return str_snprintf(b, n, __VA_ARGS__); } }

TEST(Formatter, WindowsSizePrefixesAndConversions)
{
    const fmt_case cases[] = {
        CASE("18446744073709551615", "%I64u", (unsigned long long)UINT64_MAX),
        CASE("-9223372036854775808", "%I64d", (long long)INT64_MIN),
        CASE("ffffffffffffffff", "%I64x", (unsigned long long)UINT64_MAX),
        CASE("4294967295", "%I32u", (unsigned)UINT32_MAX),
        /* a 64-bit value under a 32-bit prefix: only the low half counts */
        CASE("5", "%I32u", (unsigned long long)0x100000005ull),
        CASE("-5", "%I32d", -5),
        CASE("-5", "%ld", (long)-5),
        CASE("4294967291", "%lu", -5),
        CASE("fffffffb", "%lx", -5),
        CASE("-1", "%lld", -1LL),
        CASE("18446744073709551615", "%llu", (unsigned long long)UINT64_MAX),
        CASE("123456789012", "%zu", (size_t)123456789012ull),
        CASE("42", "%d", 42),
        CASE("-42", "%i", -42),
        CASE("3000000000", "%u", 3000000000u),
        CASE("beef BEEF", "%x %X", 0xbeef, 0xBEEF),
        CASE("17", "%o", 15),
        CASE("x", "%c", 'x'),
        CASE("abc", "%s", "abc"),
        CASE("(null)", "%s", (const char *)nullptr),
        CASE("100%", "%d%%", 100),
        CASE("3.142", "%.3f", 3.14159),
        CASE("1.500000e+00", "%e", 1.5),
        CASE("0.0001", "%g", 0.0001),
#ifdef _WIN32
        CASE("000000000000001f", "%p", (void *)0x1f), /* the Windows runtime's form */
#else
        CASE("0x1f", "%p", (void *)0x1f),
#endif
        CASE("   42|42   |00042", "%5d|%-5d|%05d", 42, 42, 42),
        CASE("+7| 7", "%+d|% d", 7, 7),
        CASE("0x1f", "%#x", 31),
        CASE("abc", "%.3s", "abcdef"),
        CASE("  abc", "%*s", 5, "abc"),
        CASE("abc  |", "%*s|", -5, "abc"),
        CASE("ab", "%.*s", 2, "abcdef"),
        CASE("  0042", "%6.4d", 42),
        CASE("   3.14", "%*.*f", 7, 2, 3.14159),
        CASE("p_18446744073709551615", "p_%I64u", (unsigned long long)UINT64_MAX),
        CASE("-1 -1", "%hd %hhd", 0xFFFF, 0xFF),
        CASE("a%yb", "a%yb"),
        CASE("mem_scan:MEMTROJANS\n", "mem_scan:%s\n", "MEMTROJANS"),
    };
    for (const fmt_case &c : cases) {
        char buf[128];
        int n = c.run(buf, sizeof buf);
        EXPECT_STREQ(buf, c.expected);
        EXPECT_EQ(n, (int)strlen(c.expected)) << c.expected;
    }
}

/* The conversions and size prefixes the first table leaves out, each kind
 * once: they take the path of their own kind through the formatter. */
TEST(Formatter, EveryKindOfConversionAndPrefix)
{
    // These arrays must be static, since the lambdas made by CASE could not name them otherwise.
    static const char16_t wide[] = u"caf\u00e9";
    static const char16_t pair[] = {0xD83D, 0xDE00, 0}; /* U+1F600 as a surrogate pair */
    static const char16_t lone[] = {0xDC00, u'x', 0};  /* a lone low surrogate */
    // Worked rows: %hu of -1 keeps 16 bits and gives 65535. The pair D83D DE00 joins into one code
    // point and leaves as the four bytes F0 9F 98 80, while a lone surrogate becomes EF BF BD, the
    // replacement character. %5.2s of abc cuts to ab and then pads with three blanks.
    const fmt_case cases[] = {
        CASE("-1|4294967295", "%I64d|%I32u", -1LL, -1),
        CASE("-1", "%Id", -1LL), /* pointer size: 64-bit */
        CASE("-7 -7 -7", "%jd %td %qd", (long long)-7, (long long)-7, (long long)-7),
        CASE("65535 255 ffff", "%hu %hhu %hx", -1, -1, -1),
        CASE("-12", "%zd", (long long)-12),
        CASE("017 0XFF", "%#o %#X", 15, 255),
        CASE("2.50", "%.2Lf", (long double)2.5),
        CASE("0x1p+1 0X1P+1", "%a %A", 2.0, 2.0),
        CASE("INF 1.500000E+00 1E+20", "%F %E %G", 1.0 / 0.0, 1.5, 1e20),
        CASE("2.5", "%lg", 2.5), /* l before a float conversion: still a double */
        CASE("\xC3\xA9|\xC3\xA9", "%C|%lc", 0xE9, 0xE9),
        CASE("    x|x    ", "%5c|%-5c", 'x', 'x'),
        CASE("caf\xC3\xA9", "%ws", wide),
        CASE("ca", "%.2ls", wide), /* precision counts UTF-16 units */
        CASE("\xF0\x9F\x98\x80", "%ls", pair),
        CASE("\xEF\xBF\xBDx", "%ls", lone),
        CASE("(null)", "%ls", (const char16_t *)nullptr),
        CASE("[   ab]", "[%5.2s]", "abc"),
        CASE("42   |", "%--5d|", 42),  /* a repeated flag counts once */
        CASE("5", "%.*d", -3, 5),      /* a negative precision is none */
        CASE("%", "%5%"),              /* width on %% is dropped */
        CASE("a%", "a%"),              /* a lone % at the end: as text */
        CASE("x%-08", "x%-08"),        /* an unfinished spec: as text */
        CASE("%k|%w", "%k|%w"),        /* unknown conversions: as text */
    };
    for (const fmt_case &c : cases) {
        char buf[128];
        int n = c.run(buf, sizeof buf);
        EXPECT_STREQ(buf, c.expected);
        EXPECT_EQ(n, (int)strlen(c.expected)) << c.expected;
    }
}

TEST(Formatter, WideStringsBecomeUtf8)
{
    const char16_t wide[] = u"caf\u00e9";
    char buf[32];
    str_snprintf(buf, sizeof buf, "%ls|%S", wide, wide);
    EXPECT_STREQ(buf, "caf\xC3\xA9|caf\xC3\xA9");
}

TEST(Formatter, OutputIsCutAtSize)
{
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    // Size 5 holds four characters and the terminator. The result is 4, what was written, not the
    // 8 that C's snprintf would report.
    EXPECT_EQ(str_snprintf(buf, 5, "%s", "abcdefgh"), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], 'Z'); /* nothing beyond size */
    // With size 1 there is room for the terminator alone, so the buffer becomes an empty string.
    EXPECT_EQ(str_snprintf(buf, 1, "%d", 12345), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(str_snprintf(buf, 6, "%I64u", (unsigned long long)UINT64_MAX), 5);
    EXPECT_STREQ(buf, "18446");
    EXPECT_EQ(str_snprintf(buf, 0, "%d", 1), 0);
    EXPECT_EQ(str_snprintf(nullptr, 10, "%d", 1), 0);
}

TEST(Formatter, AppendingByTheResultStaysInTheBuffer)
{
    // 0 to 9 with their commas take 20 characters and "10," three more, so 23 characters and the
    // terminator fill the 24 bytes. From 11 on the size passed is 1 and each call adds 0, which
    // keeps pos in place. If the result were the full length wanted, pos would run past the end.
    char buf[24];
    int pos = 0;
    for (int i = 0; i < 20; i++)
        pos += str_snprintf(buf + pos, (int)sizeof buf - pos, "%d,", i);
    EXPECT_EQ(pos, 23);
    EXPECT_STREQ(buf, "0,1,2,3,4,5,6,7,8,9,10,");
}

// Both calls get a pointer to the same va_list, so the second goes on at the argument where the
// first stopped. In the test below tf takes MEMTROJANS and bf the three numbers. The sizes 64 and
// 128 must match the caller's arrays. Returns the length of the body.
int two_formats(char *title, char *body, const char *tf, const char *bf, ...)
{
    va_list ap;
    va_start(ap, bf);
    obx_vformat(title, 64, tf, &ap);
    int n = obx_vformat(body, 128, bf, &ap);
    va_end(ap);
    return n;
}

TEST(Formatter, TwoFormatsTakeTheirArgumentsInTurn)
{
    char title[64], body[128];
    two_formats(title, body, "mem_scan:%s\n", "sum: [%I64u] threat: [%I64u] fail: [%I64u]",
                "MEMTROJANS", (unsigned long long)12, (unsigned long long)UINT64_MAX,
                (unsigned long long)0);
    EXPECT_STREQ(title, "mem_scan:MEMTROJANS\n");
    EXPECT_STREQ(body, "sum: [12] threat: [18446744073709551615] fail: [0]");
}

TEST(Formatter, PercentNStoresNothing)
{
    int stored = 77;
    char buf[16];
    // %n still consumes its pointer argument. If it did not, %d would print part of the address
    // instead of 5.
    str_snprintf(buf, sizeof buf, "ab%ncd%d", &stored, 5);
    EXPECT_STREQ(buf, "abcd5");
    EXPECT_EQ(stored, 77);
}

} // namespace
