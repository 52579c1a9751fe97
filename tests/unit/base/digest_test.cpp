/*
 * Checks CRC-32 and MD5 against well-known vectors, and the MD5 context at the edges of its life.
 * md5_hex runs the context through init, updates and final, with the piece size as a parameter to
 * show that chunking does not alter the digest. The last test expects -1 from calls on a finished,
 * zeroed or null context.
 */
#include "host/obxbase.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Crc32, KnownVectors)
{
    struct row {
        const char *text;
        uint32_t crc;
    } rows[] = {
        {"123456789", 0xCBF43926u},
        {"", 0u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const row &r : rows)
        EXPECT_EQ(morvel_crc32(r.text, (uint32_t)strlen(r.text)), r.crc) << r.text;
}

std::string md5_hex(const std::string &data, size_t chunk)
{
    obx_md5_ctx c;
    EXPECT_EQ(obx_md5_init(&c), 0);
    // The chunk must be above 0 or the loop would not advance. The 43-byte fox text in chunks of 7
    // takes six full updates and one of 1 byte; empty data takes none.
    for (size_t i = 0; i < data.size(); i += chunk)
        EXPECT_EQ(obx_md5_update(&c, data.data() + i, (uint32_t)std::min(chunk, data.size() - i)), 0);
    unsigned char out[16];
    EXPECT_EQ(obx_md5_final(&c, out), 0);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", out[i]);
    return hex;
}

TEST(Md5, KnownVectorsInAnyChunking)
{
    EXPECT_EQ(md5_hex("abc", 1), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("", 1), "d41d8cd98f00b204e9800998ecf8427e");
    std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(md5_hex(fox, 7), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(md5_hex(fox, fox.size()), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(Md5, ReleasedOrUnusedContextIsSafe)
{
    obx_md5_ctx c;
    ASSERT_EQ(obx_md5_init(&c), 0);
    unsigned char out[16];
    ASSERT_EQ(obx_md5_final(&c, out), 0);
    EXPECT_EQ(c.evp, nullptr);
    EXPECT_EQ(obx_md5_final(&c, out), -1);
    EXPECT_EQ(obx_md5_update(&c, "x", 1), -1);
    obx_md5_ctx zero = {nullptr};
    EXPECT_EQ(obx_md5_update(&zero, "x", 1), -1);
    EXPECT_EQ(obx_md5_final(&zero, out), -1);
    EXPECT_EQ(obx_md5_init(nullptr), -1);
}

} // namespace
