/* Scan settings: section "config" of "@/../config/mem_scan.ini", read once
 * per worker start into g_settings. Values keep from one start to the next,
 * so an unreadable file leaves the previous ones (forced into range) in
 * force. */
#include "config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/obxbase.h"

#define CONFIG_SECTION "config"
#define WALK_PID_TREE_KEY "walk_pid_tree"
#define METRICS_FILE_KEY "metrics_file"
/* PID_MAX_LIMIT of a 64-bit kernel: no pid_max can be set above it. */
#define WALK_PID_LIMIT 4194304u

typedef struct config_key {
    const char *name;
    uint32_t *value;
    uint32_t missing_value;
} config_key;

/* Read in this order; a missing key takes its missing_value. The first start
 * begins from the same values (g_settings' initialiser), so a file that
 * cannot be read at the first start leaves the defaults in force (a rescan
 * budget of 0 there would end every rescan pass after one process). */
static const config_key k_config_keys[] = {
    {"sqlite_num", &g_settings.sqlite_num, MS_DEFAULT_SQLITE_NUM},
    {"scan_max_time", &g_settings.scan_max_time, MS_DEFAULT_SCAN_MAX_TIME},
    {"process_live_time", &g_settings.process_live_time, MS_DEFAULT_PROCESS_LIVE_TIME},
    {"rescan_max_time", &g_settings.rescan_max_time, MS_DEFAULT_RESCAN_MAX_TIME},
};

static const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

/* One pid of the list at *p: decimal digits only, 1 to WALK_PID_LIMIT; *p
 * is left after the digits. -1 when there is none or it is out of range. */
static int32_t parse_one_pid(const char **p, uint32_t *pid)
{
    const char *s = *p;
    uint64_t v = 0;
    int digits = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > WALK_PID_LIMIT)
            return -1;
        s++;
        digits++;
    }
    if (digits == 0 || v == 0)
        return -1;
    *pid = (uint32_t)v;
    *p = s;
    return 0;
}

int32_t parse_walk_pid_tree(const char *text, mem_scan_settings *settings)
{
    settings->walk_pid_count = 0;
    if (text == NULL || *skip_blanks(text) == '\0')
        return 0;
    uint32_t pids[WALK_PID_TREE_MAX];
    int32_t count = 0;
    const char *p = text;
    for (;;) {
        p = skip_blanks(p);
        uint32_t pid = 0;
        if (count == WALK_PID_TREE_MAX || parse_one_pid(&p, &pid) != 0)
            return -1;
        pids[count++] = pid;
        p = skip_blanks(p);
        if (*p == '\0')
            break;
        if (*p != ',')
            return -1;
        p++;
    }
    memcpy(settings->walk_pids, pids, (size_t)count * sizeof pids[0]);
    settings->walk_pid_count = count;
    return 0;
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
        OBX_LOG(OBX_LOG_WARN, "walk_pid_tree[%s] is not a list of pids, walking every process",
                text);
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

/* Why text is not one plain number of 32 bits, or null when it is. */
static const char *number_trouble(const char *text)
{
    const char *p = skip_blanks(text);
    char *end = NULL;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 0);
    if (end == p)
        return "is not a number";
    if (*skip_blanks(end) != '\0')
        return "has text after the number";
    if (*p == '-')
        return "is negative";
    if (errno == ERANGE || v > 0xFFFFFFFFull)
        return "does not fit in 32 bits";
    return NULL;
}

void load_config(void)
{
    char path[512] = {0};
    dirutils_path_transform("@/../config/mem_scan.ini", path, sizeof path);
    ini_file *ini = ini_file_load(path);
    const size_t nkeys = sizeof k_config_keys / sizeof k_config_keys[0];
    const char *texts[sizeof k_config_keys / sizeof k_config_keys[0]] = {};
    uint32_t read[sizeof k_config_keys / sizeof k_config_keys[0]] = {};
    if (ini == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "load config failed\n");
    } else {
        for (size_t i = 0; i < nkeys; i++) {
            const config_key &key = k_config_keys[i];
            const char *text = ini_file_get(ini, CONFIG_SECTION, key.name);
            if (text == NULL) {
                OBX_LOG(OBX_LOG_ERROR, "get [%s] from [%s] error", key.name, CONFIG_SECTION);
                *key.value = key.missing_value;
                continue;
            }
            /* Automatic base, sign accepted; the low 32 bits are kept, so "-1"
             * reads as 0xffffffff and is range-tested as negative. */
            *key.value = (uint32_t)strtoull(text, NULL, 0);
            texts[i] = text;
            read[i] = *key.value;
        }
        load_walk_pid_tree(ini);
        load_metrics_file(ini);
    }
    check_config();
    /* A value not used as written is reported with the value in force. */
    for (size_t i = 0; i < nkeys; i++) {
        if (texts[i] == NULL)
            continue;
        const char *why = number_trouble(texts[i]);
        if (why == NULL && *k_config_keys[i].value != read[i])
            why = "is out of range";
        if (why != NULL)
            OBX_LOG(OBX_LOG_WARN, "mem_scan.ini: [%s] %s = \"%s\" %s; using %u", CONFIG_SECTION,
                    k_config_keys[i].name, texts[i], why, *k_config_keys[i].value);
    }
    log_walk_pid_tree();
    ini_file_free(ini);
}

void check_config(void)
{
    mem_scan_settings *s = &g_settings;
    if ((int32_t)s->scan_max_time <= 0 || (int32_t)s->scan_max_time > 30)
        s->scan_max_time = MS_DEFAULT_SCAN_MAX_TIME;
    if ((int32_t)s->sqlite_num <= 0 || (int32_t)s->sqlite_num > 100000)
        s->sqlite_num = MS_DEFAULT_SQLITE_NUM;
    if ((int32_t)s->process_live_time <= 0)
        s->process_live_time = MS_DEFAULT_PROCESS_LIVE_TIME;
    OBX_LOG(OBX_LOG_INFO, "scan_max_time[%u]-sqlite_max_num[%u]-process_live_time[%d]",
            s->scan_max_time, s->sqlite_num, (int32_t)s->process_live_time);
}
