/* CRC-32 (zlib's, initial value 0: stored keys depend on it) and MD5 on
 * OpenSSL's EVP interface. */
#include "host/obxbase.h"

#include <openssl/evp.h>
#include <zlib.h>

// Null or empty input gives 0, the same as zlib's value for no bytes. The start value is fixed, so
// a buffer cannot be summed in pieces.
extern "C" uint32_t morvel_crc32(const void *buf, uint32_t len)
{
    if (!buf || len == 0)
        return 0;
    return (uint32_t)crc32(0L, (const Bytef *)buf, (uInt)len);
}

extern "C" int obx_md5_init(obx_md5_ctx *ctx)
{
    if (!ctx)
        return -1;
    // Stays null when init fails, so update and final then return -1.
    ctx->evp = nullptr;
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    if (!c)
        return -1;
    if (EVP_DigestInit_ex(c, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(c);
        return -1;
    }
    ctx->evp = c;
    return 0;
}

extern "C" int obx_md5_update(obx_md5_ctx *ctx, const void *data, uint32_t len)
{
    if (!ctx || !ctx->evp || (!data && len))
        return -1;
    if (len == 0)
        return 0;
    return EVP_DigestUpdate((EVP_MD_CTX *)ctx->evp, data, len) == 1 ? 0 : -1;
}

// Releases the context even when out is null or the digest fails, so each successful init needs
// one final; a second returns -1.
extern "C" int obx_md5_final(obx_md5_ctx *ctx, unsigned char out[16])
{
    if (!ctx || !ctx->evp)
        return -1;
    EVP_MD_CTX *c = (EVP_MD_CTX *)ctx->evp;
    ctx->evp = nullptr;
    unsigned int n = 0;
    int ok = out && EVP_DigestFinal_ex(c, out, &n) == 1 && n == 16;
    EVP_MD_CTX_free(c);
    return ok ? 0 : -1;
}
