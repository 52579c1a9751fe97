/* SipHash-2-4 with its 128-bit output, fed in pieces: the window table's
 * keyed digest where libcrypto is not built in (Windows). The same function
 * as libcrypto's "SIPHASH" MAC with size 16: the two output words are its
 * 16 bytes read as little-endian. */
#ifndef KVO_ENGINE_MD_SIPHASH_H
#define KVO_ENGINE_MD_SIPHASH_H

#include <cstddef>
#include <cstdint>

struct md_siphash {
    uint64_t k0, k1;         /* the key */
    uint64_t v0, v1, v2, v3; /* the state */
    uint64_t tail;           /* bytes not yet in a whole word, little-endian */
    uint64_t total;          /* bytes fed since the reset */
};

/* Keys the state (16 bytes) and resets it. */
void md_siphash_init(md_siphash *s, const uint8_t key[16]);
/* Same key, fresh state. */
void md_siphash_reset(md_siphash *s);
void md_siphash_update(md_siphash *s, const void *data, size_t len);
/* The digest of what was fed since the reset; the state must be reset
 * before it is fed again. */
void md_siphash_final(md_siphash *s, uint64_t out[2]);

#endif
