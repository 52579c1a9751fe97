/* The window table's own SipHash-2-4-128: the reference vectors (key 00..0f,
 * message 00..n-1, as libcrypto gives them), the same digest however the
 * bytes are cut into pieces, and a reset that forgets what was fed. Where
 * libcrypto is built in, random inputs agree with its SIPHASH too. */
#include "md_siphash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

namespace {

std::string hex_of(const uint64_t out[2])
{
    const uint8_t *b = (const uint8_t *)out; /* little-endian: the MAC's 16 bytes */
    std::string s;
    char h[3];
    for (int i = 0; i < 16; i++) {
        snprintf(h, sizeof h, "%02x", b[i]);
        s += h;
    }
    return s;
}

const uint8_t KEY[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string digest_in_pieces(const std::vector<uint8_t> &msg, const std::vector<size_t> &cuts)
{
    md_siphash s;
    md_siphash_init(&s, KEY);
    size_t at = 0;
    for (size_t c : cuts) {
        md_siphash_update(&s, msg.data() + at, c);
        at += c;
    }
    md_siphash_update(&s, msg.data() + at, msg.size() - at);
    uint64_t out[2];
    md_siphash_final(&s, out);
    return hex_of(out);
}

TEST(SipHash, ReferenceVectors)
{
    struct {
        size_t len;
        const char *digest;
    } cases[] = {
        {0, "a3817f04ba25a8e66df67214c7550293"},  {1, "da87c1d86b99af44347659119b22fc45"},
        {7, "a1f1ebbed8dbc153c0b84aa61ff08239"},  {8, "3b62a9ba6258f5610f83e264f31497b4"},
        {9, "264499060ad9baabc47f8b02bb6d71ed"},  {15, "5493e99933b0a8117e08ec0f97cfc3d9"},
        {16, "6ee2a4ca67b054bbfd3315bf85230577"}, {63, "5150d1772f50834a503e069a973fbd7c"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> msg(c.len);
        for (size_t i = 0; i < c.len; i++)
            msg[i] = (uint8_t)i;
        EXPECT_EQ(digest_in_pieces(msg, {}), c.digest) << c.len << " bytes";
    }
}

TEST(SipHash, PiecesAndResetGiveTheSameDigest)
{
    std::vector<uint8_t> msg(63);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = (uint8_t)i;
    const std::string whole = "5150d1772f50834a503e069a973fbd7c";
    std::vector<std::vector<size_t>> cuts = {{1}, {3, 5}, {7, 1, 8}, {8, 8, 8}, {0, 0, 63}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {62}};
    for (const auto &c : cuts)
        EXPECT_EQ(digest_in_pieces(msg, c), whole) << c.size() << " cuts, first " << c[0];
    md_siphash s;
    md_siphash_init(&s, KEY);
    md_siphash_update(&s, "something else", 14);
    md_siphash_reset(&s);
    md_siphash_update(&s, msg.data(), msg.size());
    uint64_t out[2];
    md_siphash_final(&s, out);
    EXPECT_EQ(hex_of(out), whole);
}

#ifndef _WIN32
TEST(SipHash, AgreesWithLibcrypto)
{
    std::mt19937_64 rng(42);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    ASSERT_NE(mac, nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    for (int round = 0; round < 200; round++) {
        uint8_t key[16];
        for (uint8_t &k : key)
            k = (uint8_t)rng();
        std::vector<uint8_t> msg(rng() % 300);
        for (uint8_t &b : msg)
            b = (uint8_t)rng();
        size_t size = 16;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
        ASSERT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
        EVP_MAC_update(ctx, msg.data(), msg.size());
        uint64_t want[2], got[2];
        size_t n = 0;
        EVP_MAC_final(ctx, (unsigned char *)want, &n, sizeof want);
        md_siphash s;
        md_siphash_init(&s, key);
        size_t cut = msg.empty() ? 0 : rng() % msg.size();
        md_siphash_update(&s, msg.data(), cut);
        md_siphash_update(&s, msg.data() + cut, msg.size() - cut);
        md_siphash_final(&s, got);
        EXPECT_EQ(hex_of(got), hex_of(want)) << msg.size() << " bytes cut at " << cut;
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}
#endif

} // namespace
