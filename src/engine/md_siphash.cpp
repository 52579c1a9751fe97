/* SipHash-2-4-128 (Aumasson and Bernstein): two compression rounds per
 * word, four finalization rounds per output word. */
#include "md_siphash.h"

static inline uint64_t rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

static inline void sip_round(md_siphash *s)
{
    s->v0 += s->v1;
    s->v1 = rotl(s->v1, 13);
    s->v1 ^= s->v0;
    s->v0 = rotl(s->v0, 32);
    s->v2 += s->v3;
    s->v3 = rotl(s->v3, 16);
    s->v3 ^= s->v2;
    s->v0 += s->v3;
    s->v3 = rotl(s->v3, 21);
    s->v3 ^= s->v0;
    s->v2 += s->v1;
    s->v1 = rotl(s->v1, 17);
    s->v1 ^= s->v2;
    s->v2 = rotl(s->v2, 32);
}

static inline void compress(md_siphash *s, uint64_t m)
{
    s->v3 ^= m;
    sip_round(s);
    sip_round(s);
    s->v0 ^= m;
}

static uint64_t load_le(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

void md_siphash_init(md_siphash *s, const uint8_t key[16])
{
    s->k0 = load_le(key);
    s->k1 = load_le(key + 8);
    md_siphash_reset(s);
}

void md_siphash_reset(md_siphash *s)
{
    s->v0 = s->k0 ^ 0x736f6d6570736575ull;
    s->v1 = s->k1 ^ 0x646f72616e646f6dull ^ 0xee; /* 0xee: the 128-bit output */
    s->v2 = s->k0 ^ 0x6c7967656e657261ull;
    s->v3 = s->k1 ^ 0x7465646279746573ull;
    s->tail = 0;
    s->total = 0;
}

void md_siphash_update(md_siphash *s, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    size_t have = (size_t)(s->total & 7);
    s->total += len;
    /* Top up a partial word first, then whole words, then keep the rest. */
    while (have != 0 && len > 0) {
        s->tail |= (uint64_t)*p++ << (8 * have);
        len--;
        if (++have == 8) {
            compress(s, s->tail);
            s->tail = 0;
            have = 0;
        }
    }
    for (; len >= 8; p += 8, len -= 8)
        compress(s, load_le(p));
    for (size_t i = 0; i < len; i++)
        s->tail |= (uint64_t)p[i] << (8 * i);
}

void md_siphash_final(md_siphash *s, uint64_t out[2])
{
    compress(s, s->tail | s->total << 56);
    s->v2 ^= 0xee;
    for (int i = 0; i < 4; i++)
        sip_round(s);
    out[0] = s->v0 ^ s->v1 ^ s->v2 ^ s->v3;
    s->v1 ^= 0xdd;
    for (int i = 0; i < 4; i++)
        sip_round(s);
    out[1] = s->v0 ^ s->v1 ^ s->v2 ^ s->v3;
}
