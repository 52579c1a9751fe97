/* CRC-32 (zlib's, initial value 0: stored keys depend on it) and MD5 on
 * OpenSSL's EVP interface (on Windows on BCrypt). */
#include "host/obxbase.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif
#include <zlib.h>

extern "C" uint32_t morvel_crc32(const void *buf, uint32_t len)
{
    if (!buf || len == 0)
        return 0;
    return (uint32_t)crc32(0L, (const Bytef *)buf, (uInt)len);
}

#ifdef _WIN32
/* The context's pointer holds a BCrypt hash object; the algorithm provider
 * is opened once for the process and stays open. */
static BCRYPT_ALG_HANDLE md5_provider(void)
{
    static BCRYPT_ALG_HANDLE s_alg = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        if (BCryptOpenAlgorithmProvider(&a, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0)
            a = nullptr;
        return a;
    }();
    return s_alg;
}

extern "C" int obx_md5_init(obx_md5_ctx *ctx)
{
    if (!ctx)
        return -1;
    ctx->evp = nullptr;
    BCRYPT_ALG_HANDLE alg = md5_provider();
    BCRYPT_HASH_HANDLE h = nullptr;
    if (!alg || BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) < 0)
        return -1;
    ctx->evp = h;
    return 0;
}

extern "C" int obx_md5_update(obx_md5_ctx *ctx, const void *data, uint32_t len)
{
    if (!ctx || !ctx->evp || (!data && len))
        return -1;
    if (len == 0)
        return 0;
    return BCryptHashData((BCRYPT_HASH_HANDLE)ctx->evp, (PUCHAR)data, len, 0) >= 0 ? 0 : -1;
}

extern "C" int obx_md5_final(obx_md5_ctx *ctx, unsigned char out[16])
{
    if (!ctx || !ctx->evp)
        return -1;
    BCRYPT_HASH_HANDLE h = (BCRYPT_HASH_HANDLE)ctx->evp;
    ctx->evp = nullptr;
    int ok = out && BCryptFinishHash(h, out, 16, 0) >= 0;
    BCryptDestroyHash(h);
    return ok ? 0 : -1;
}
#else
extern "C" int obx_md5_init(obx_md5_ctx *ctx)
{
    if (!ctx)
        return -1;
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
#endif
