/* The process GUID, the same function on every platform: a digest of the
 * boot id, the pid and the process's start. */
#include <stdio.h>

#include "cap_process.h"
#include "host/obxbase.h"

uint64_t cap_make_guid(const char *boot_id, uint32_t pid, uint64_t starttime)
{
    char text[160];
    int n = snprintf(text, sizeof(text), "%s/%u/%llu", boot_id, pid, (unsigned long long)starttime);
    if (n < 0)
        n = 0;
    if ((size_t)n >= sizeof(text))
        n = (int)sizeof(text) - 1;
    unsigned char digest[16];
    obx_md5_ctx ctx;
    uint64_t guid = 0;
    if (obx_md5_init(&ctx) == 0) {
        int ok = obx_md5_update(&ctx, text, (uint32_t)n) == 0;
        ok = obx_md5_final(&ctx, digest) == 0 && ok; /* final also releases ctx */
        if (ok) {
            for (int i = 0; i < 8; ++i)
                guid = (guid << 8) | digest[i];
        }
    }
    if (guid == 0) {
        /* FNV-1a when no digest is available (a restricted crypto policy). */
        guid = 1469598103934665603ull;
        for (int i = 0; i < n; ++i)
            guid = (guid ^ (unsigned char)text[i]) * 1099511628211ull;
    }
    /* Top bit clear: the value survives a signed 64-bit store unchanged.
     * 0 is reserved for "no process". */
    guid &= 0x7FFFFFFFFFFFFFFFull;
    return guid == 0 ? 1 : guid;
}
