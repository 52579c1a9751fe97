/* Scan settings: section "config" of "@/../config/mem_scan.ini", read once
 * per worker start. Values keep from one start to the next, so an unreadable
 * file leaves the previous ones (forced into range) in force. */
#include "config.h"

#include <stdlib.h>

#include "host/obxbase.h"

/* The first start begins from the values a missing key takes, so a file
 * that cannot be read at the first start leaves the defaults in force (a
 * rescan budget of 0 there would end every rescan pass after one process). */
uint32_t sqlite_num = 100000;
uint32_t scan_max_time = 30;
uint32_t process_live_time = 60000;
uint32_t rescan_max_time = 1200;

#define CONFIG_SECTION "config"

typedef struct config_key {
    const char *name;
    uint32_t *value;
    uint32_t missing_value;
} config_key;

/* Read in this order; a missing key takes its missing_value. */
static const config_key k_config_keys[] = {
    {"sqlite_num", &sqlite_num, 100000},
    {"scan_max_time", &scan_max_time, 30},
    {"process_live_time", &process_live_time, 60000},
    {"rescan_max_time", &rescan_max_time, 1200},
};

void load_config(void)
{
    char path[512] = {0};
    dirutils_path_transform("@/../config/mem_scan.ini", path, sizeof path);
    ini_file *ini = ini_file_load(path);
    if (ini == NULL) {
        error_output(OBX_LOG_ERROR, __FILE__, __LINE__, "load config failed\n");
    } else {
        for (const config_key &key : k_config_keys) {
            const char *text = ini_file_get(ini, CONFIG_SECTION, key.name);
            if (text == NULL) {
                error_output(OBX_LOG_ERROR, __FILE__, __LINE__, "get [%s] from [%s] error",
                             key.name, CONFIG_SECTION);
                *key.value = key.missing_value;
                continue;
            }
            /* Automatic base, sign accepted; the low 32 bits are kept, so "-1"
             * reads as 0xffffffff and is range-tested as negative. */
            *key.value = (uint32_t)strtoull(text, NULL, 0);
        }
    }
    check_config();
    ini_file_free(ini);
}

void check_config(void)
{
    if ((int32_t)scan_max_time <= 0 || (int32_t)scan_max_time > 30)
        scan_max_time = 30;
    if ((int32_t)sqlite_num <= 0 || (int32_t)sqlite_num > 100000)
        sqlite_num = 100000;
    if ((int32_t)process_live_time <= 0)
        process_live_time = 60000;
    error_output(OBX_LOG_INFO, __FILE__, __LINE__,
                 "scan_max_time[%u]-sqlite_max_num[%u]-process_live_time[%d]", scan_max_time,
                 sqlite_num, (int32_t)process_live_time);
}
