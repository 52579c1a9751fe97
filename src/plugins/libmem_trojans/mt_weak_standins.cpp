/* Temporary weak stand-ins for the detection filter database, the resend
 * filter and the dump, so that the scanner links while they are being
 * written; the real definitions replace them at link time. This file goes
 * as soon as they exist. */
#include <string.h>

#include "mem_trojans.h"
#include "mt_filter.h"
#include "mt_sqlite.h"

__attribute__((weak)) cache_db g_mt_cache_db;

__attribute__((weak)) int32_t mt_init_sqlite(cache_db *cache) { return -1; }
__attribute__((weak)) int32_t mt_init_stmt(sqlite3 *db) { return -1; }
__attribute__((weak)) int32_t mt_check_sqlite_error(cache_db *cache, int32_t rc) { return rc; }
__attribute__((weak)) int32_t mt_step_stmt(uint32_t id, void *record) { return -1; }
__attribute__((weak)) void mt_uninit_sqlite(cache_db *cache) {}

__attribute__((weak)) int32_t mt_filter_is_filtered(uint64_t guid)
{
    for (int32_t i = 0; i < g_detection_info.count; i++)
        if (mt_record_matches(&g_detection_info, i))
            return 0;
    return 1;
}

__attribute__((weak)) int32_t mem_trojans_dump_block(const md_detection_record *record,
                                                     const md_mem_block *block)
{
    return 0;
}
