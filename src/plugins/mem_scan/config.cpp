/* Scan settings: section "config" of "@/../config/mem_scan.ini", read once
 * per worker start into g_settings. Values keep from one start to the next,
 * so an unreadable file leaves the previous ones (forced into range) in
 * force. */
#include "config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/obx_settings.h"
#include "host/obxbase.h"

#define CONFIG_SECTION "config"
#define WALK_PID_TREE_KEY "walk_pid_tree"
#define METRICS_FILE_KEY "metrics_file"

/* The keys of section "config" in the order they are read, each with its
 * field; their ranges and defaults are those of the settings table
 * (host/obx_settings.h). The first start begins from the same defaults
 * (g_settings' initialiser), so a file that cannot be read at the first
 * start leaves the defaults in force (a rescan budget of 0 there would end
 * every rescan pass after one process). */
typedef struct config_key {
    const char *name;
    uint32_t *value;
} config_key;

static const config_key k_config_keys[] = {
    {"sqlite_num", &g_settings.sqlite_num},
    {"scan_max_time", &g_settings.scan_max_time},
    {"process_live_time", &g_settings.process_live_time},
    {"rescan_max_time", &g_settings.rescan_max_time},
};
#define CONFIG_KEY_COUNT (sizeof k_config_keys / sizeof k_config_keys[0])

static const obx_setting *table_key(const char *name)
{
    return obx_setting_find("mem_scan.ini", CONFIG_SECTION, name);
}

int32_t parse_walk_pid_tree(const char *text, mem_scan_settings *settings)
{
    return obx_parse_pid_list(text, settings->walk_pids, WALK_PID_TREE_MAX,
                              &settings->walk_pid_count);
}

void format_walk_pid_tree(const mem_scan_settings *settings, char *out, size_t size)
{
    size_t len = 0;
    out[0] = '\0';
    for (int32_t i = 0; i < settings->walk_pid_count && len < size; i++) {
        int n = snprintf(out + len, size - len, i == 0 ? "%u" : ",%u", settings->walk_pids[i]);
        if (n < 0)
            break;
        len += (size_t)n;
    }
}

/* walk_pid_tree is optional: a missing key walks every process without
 * complaint, a value that is no list of pids is refused with a warning. */
static void load_walk_pid_tree(ini_file *ini)
{
    const char *text = ini_file_get(ini, CONFIG_SECTION, WALK_PID_TREE_KEY);
    if (parse_walk_pid_tree(text, &g_settings) != 0)
        OBX_LOG_CONSOLE(OBX_LOG_WARN,
                        "walk_pid_tree[%s] is not a list of pids, walking every process", text);
}

/* metrics_file is optional; a value too long to hold is refused rather
 * than cut into another path. */
static void load_metrics_file(ini_file *ini)
{
    const char *text = ini_file_get(ini, CONFIG_SECTION, METRICS_FILE_KEY);
    g_settings.metrics_file[0] = '\0';
    if (text == NULL || text[0] == '\0')
        return;
    if (strlen(text) >= sizeof g_settings.metrics_file) {
        OBX_LOG_CONSOLE(OBX_LOG_WARN, "mem_scan.ini: [%s] %s is longer than %d bytes; using the default",
                        CONFIG_SECTION, METRICS_FILE_KEY, (int)sizeof g_settings.metrics_file - 1);
        return;
    }
    snprintf(g_settings.metrics_file, sizeof g_settings.metrics_file, "%s", text);
}

static void log_walk_pid_tree(void)
{
    if (g_settings.walk_pid_count == 0) {
        OBX_LOG(OBX_LOG_INFO, "walk_pid_tree[]: walking every process");
        return;
    }
    char list[WALK_PID_TREE_TEXT];
    format_walk_pid_tree(&g_settings, list, sizeof list);
    OBX_LOG(OBX_LOG_INFO, "walk_pid_tree[%s]: walking these processes and their descendants",
            list);
}

void load_config(void)
{
    char path[512] = {0};
    dirutils_path_transform("@/../config/mem_scan.ini", path, sizeof path);
    ini_file *ini = ini_file_load(path);
    const char *texts[CONFIG_KEY_COUNT] = {};
    const char *whys[CONFIG_KEY_COUNT] = {};
    if (ini == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "load config failed\n");
    } else {
        for (size_t i = 0; i < CONFIG_KEY_COUNT; i++) {
            const config_key &key = k_config_keys[i];
            const obx_setting *k = table_key(key.name);
            const char *text = ini_file_get(ini, CONFIG_SECTION, key.name);
            if (text == NULL) {
                OBX_LOG(OBX_LOG_ERROR, "get [%s] from [%s] error", key.name, CONFIG_SECTION);
                *key.value = (uint32_t)k->def;
                continue;
            }
            /* Automatic base, sign accepted; the low 32 bits are kept, so "-1"
             * reads as 0xffffffff and is range-tested as negative. */
            int64_t used = k->def;
            obx_setting_read(k, text, k->def, &used, &whys[i]);
            *key.value = (uint32_t)used;
            texts[i] = text;
        }
        load_walk_pid_tree(ini);
        load_metrics_file(ini);
    }
    check_config();
    /* A value not used as written is reported with the value in force. */
    for (size_t i = 0; i < CONFIG_KEY_COUNT; i++) {
        if (texts[i] != NULL && whys[i] != NULL)
            OBX_LOG_CONSOLE(OBX_LOG_WARN, "mem_scan.ini: [%s] %s = \"%s\" %s; using %u",
                            CONFIG_SECTION, k_config_keys[i].name, texts[i], whys[i],
                            *k_config_keys[i].value);
    }
    log_walk_pid_tree();
    ini_file_free(ini);
}

/* Values out of their range take their default: the values of a previous
 * start, kept when the file cannot be read, are held to the same ranges. */
void check_config(void)
{
    mem_scan_settings *s = &g_settings;
    for (size_t i = 0; i < CONFIG_KEY_COUNT; i++) {
        const obx_setting *k = table_key(k_config_keys[i].name);
        int32_t v = (int32_t)*k_config_keys[i].value;
        if (!(k->flags & OBX_SETTING_UNCHECKED) && (v < k->lo || v > k->hi))
            *k_config_keys[i].value = (uint32_t)k->def;
    }
    OBX_LOG(OBX_LOG_INFO, "scan_max_time[%u]-sqlite_max_num[%u]-process_live_time[%d]",
            s->scan_max_time, s->sqlite_num, (int32_t)s->process_live_time);
}
