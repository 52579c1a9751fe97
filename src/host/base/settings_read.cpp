/* The number readings of the settings files (obx_settings.h), one per
 * reader, and the lookups into the tables of settings_table.cpp. Each
 * reading keeps the exact result its reader always gave; what is new is
 * the reason it hands back when the text is not used as written. */
#include "host/obx_settings.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

static int64_t clamp(int64_t v, const obx_setting *k, const char **why)
{
    if (v < k->lo) {
        *why = "is below the least allowed";
        return k->lo;
    }
    if (v > k->hi) {
        *why = "is above the most allowed";
        return k->hi;
    }
    return v;
}

/* strtoull with base 0 keeping the low 32 bits; *why says what is not one
 * plain number of 32 bits in the text. */
static uint32_t read_auto_low32(const char *text, const char **why)
{
    const char *p = skip_blanks(text);
    char *end = NULL;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 0);
    if (end == p)
        *why = "is not a number";
    else if (*skip_blanks(end) != '\0')
        *why = "has text after the number";
    else if (*p == '-')
        *why = "is negative";
    else if (errno == ERANGE || v > 0xFFFFFFFFull)
        *why = "does not fit in 32 bits";
    return (uint32_t)v;
}

static int32_t read_auto32_default(const obx_setting *k, const char *text, int64_t *used,
                                   const char **why)
{
    uint32_t v = read_auto_low32(text, why);
    *used = v;
    if (!(k->flags & OBX_SETTING_UNCHECKED) && ((int32_t)v < k->lo || (int32_t)v > k->hi)) {
        *used = k->def;
        if (!*why)
            *why = "is out of range";
    }
    return *why ? 1 : 0;
}

/* A 32-bit strtoul with base 0: "0x" hex, a leading 0 octal, a '-' negates
 * in 32 bits, a value beyond 32 bits saturates, text that is no number is
 * 0. The host's strtoul is 64-bit, so the 32-bit reading is made here. */
static uint32_t read_strtoul32(const char *text, const char **why)
{
    const char *p = skip_blanks(text);
    int negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    /* strtoul takes the sign only directly before the digits */
    if (*p == '-' || *p == '+' || *p == ' ' || *p == '\t') {
        *why = "is not a number";
        return 0;
    }
    errno = 0;
    char *end = NULL;
    unsigned long magnitude = strtoul(p, &end, 0);
    if (end == p) {
        *why = "is not a number";
        return 0;
    }
    if (errno == ERANGE || magnitude > 0xFFFFFFFFul) {
        *why = "does not fit in 32 bits";
        return 0xFFFFFFFFu;
    }
    uint32_t value = (uint32_t)magnitude;
    if (*end != '\0')
        *why = "has text after the number";
    else if (negative && value != 0)
        *why = "is negative";
    return negative ? 0u - value : value;
}

static int32_t read_auto32_clamp(const obx_setting *k, const char *text, int64_t *used,
                                 const char **why)
{
    int64_t v = read_strtoul32(text, why);
    if ((k->flags & OBX_SETTING_NEGATIVE_LOW) && *why && strcmp(*why, "is negative") == 0)
        v = k->lo;
    const char *range = NULL;
    *used = (k->flags & OBX_SETTING_UNCHECKED) ? v : clamp(v, k, &range);
    if (!*why)
        *why = range;
    return *why ? 1 : 0;
}

/* strtoll or strtol in base 10 over the whole text, blanks after it
 * allowed when trailing_blanks; 0 with *v set, -1 not a number, -2 out of
 * the type's range. */
static int read_decimal(const char *text, int trailing_blanks, int64_t *v)
{
    char *end = NULL;
    errno = 0;
    long long n = strtoll(text, &end, 10);
    int range_error = errno == ERANGE;
    if (trailing_blanks && end)
        end = (char *)skip_blanks(end);
    if (end == text || !end || *end != '\0')
        return -1;
    *v = n;
    return range_error ? -2 : 0;
}

static int32_t read_decimal_kind(const obx_setting *k, const char *text, int64_t prev,
                                 int64_t *used, const char **why)
{
    int64_t v = 0;
    int rc = 0;
    switch (k->reading) {
    case OBX_READ_DECIMAL_CLAMP:
        if (*text == '\0') {
            *used = k->def;
            return 0;
        }
        if (read_decimal(text, 0, &v) != 0) {
            *used = k->def;
            *why = "is not a decimal number";
            return 1;
        }
        *used = clamp(v, k, why);
        return *why ? 1 : 0;
    case OBX_READ_DECIMAL_DEFAULT:
    case OBX_READ_DECIMAL_KEEP:
        rc = read_decimal(text, 1, &v);
        if (rc == -1)
            *why = "is not a number";
        else if (rc == -2 || v < k->lo || v > k->hi)
            *why = "is out of range";
        *used = !*why ? v : k->reading == OBX_READ_DECIMAL_KEEP ? prev : k->def;
        return *why ? 1 : 0;
    default: /* OBX_READ_DECIMAL_REFUSE */
        if (*text == '\0') {
            *used = k->def;
            return 0;
        }
        rc = read_decimal(text, 0, &v);
        if (rc == -1)
            *why = "is not a whole number";
        else if (rc == -2 || v < k->lo || v > k->hi)
            *why = "is out of range";
        *used = !*why ? v : prev;
        return *why ? -1 : 0;
    }
}

static int32_t read_unsigned_kind(const obx_setting *k, const char *text, int64_t prev,
                                  int64_t *used, const char **why)
{
    const char *p = skip_blanks(text);
    char *end = NULL;
    errno = 0;
    unsigned long long v = *p >= '0' && *p <= '9' ? strtoull(p, &end, 10) : 0;
    if (!end || *skip_blanks(end) != '\0' || errno != 0) {
        *used = prev;
        *why = "is not a number";
        return 1;
    }
    if (k->reading == OBX_READ_UNSIGNED_DEFAULT) {
        if (v < (unsigned long long)k->lo || v > (unsigned long long)k->hi) {
            *used = prev;
            *why = "is out of range";
            return 1;
        }
        *used = (int64_t)v;
        return 0;
    }
    *used = v > (unsigned long long)k->hi ? k->hi : clamp((int64_t)v, k, why);
    if (v > (unsigned long long)k->hi)
        *why = "is above the most allowed";
    return *why ? 1 : 0;
}

extern "C" int32_t obx_setting_read(const obx_setting *k, const char *text, int64_t prev,
                                    int64_t *used, const char **why)
{
    const char *spare = NULL;
    if (!why)
        why = &spare;
    *why = NULL;
    if (!k || !text || !used || k->type != OBX_SETTING_NUMBER)
        return -1;
    switch (k->reading) {
    case OBX_READ_AUTO32_DEFAULT:
        return read_auto32_default(k, text, used, why);
    case OBX_READ_AUTO32_CLAMP:
        return read_auto32_clamp(k, text, used, why);
    case OBX_READ_UNSIGNED_CLAMP:
    case OBX_READ_UNSIGNED_DEFAULT:
        return read_unsigned_kind(k, text, prev, used, why);
    default:
        return read_decimal_kind(k, text, prev, used, why);
    }
}

extern "C" int32_t obx_parse_pid_list(const char *text, uint32_t *pids, int32_t max, int32_t *count)
{
    *count = 0;
    if (text == NULL || *skip_blanks(text) == '\0')
        return 0;
    int32_t n = 0;
    const char *p = text;
    for (;;) {
        p = skip_blanks(p);
        uint64_t v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && v <= OBX_PID_LIST_MAX_PID) {
            v = v * 10 + (uint64_t)(*p - '0');
            p++;
            digits++;
        }
        if (n == max || digits == 0 || v == 0 || v > OBX_PID_LIST_MAX_PID)
            return -1;
        pids[n++] = (uint32_t)v;
        p = skip_blanks(p);
        if (*p == '\0')
            break;
        if (*p != ',')
            return -1;
        p++;
    }
    *count = n;
    return 0;
}

static int same_name(const obx_settings_file *f, const char *a, const char *b)
{
    return f->ignore_case ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

/* key is prefix followed by decimal digits only. */
static int numbered_name(const obx_settings_file *f, const char *prefix, const char *key)
{
    size_t n = strlen(prefix);
    if (strlen(key) <= n)
        return 0;
    if (f->ignore_case ? strncasecmp(prefix, key, n) != 0 : strncmp(prefix, key, n) != 0)
        return 0;
    for (const char *p = key + n; *p; p++)
        if (*p < '0' || *p > '9')
            return 0;
    return 1;
}

extern "C" const obx_setting *obx_setting_lookup(const obx_settings_file *f, const char *section,
                                                 const char *key)
{
    if (!f || !section || !key)
        return NULL;
    for (int32_t i = 0; i < f->key_count; i++) {
        const obx_setting *k = &f->keys[i];
        if (!same_name(f, k->section, section))
            continue;
        if (!(k->flags & OBX_SETTING_NUMBERED) && same_name(f, k->key, key))
            return k;
        if ((k->flags & OBX_SETTING_NUMBERED) && numbered_name(f, k->key, key))
            return k;
    }
    return NULL;
}

extern "C" const obx_settings_file *obx_settings_file_find(const char *name)
{
    int32_t count = 0;
    const obx_settings_file *files = obx_settings_files(&count);
    for (int32_t i = 0; name && i < count; i++)
        if (strcmp(files[i].name, name) == 0)
            return &files[i];
    return NULL;
}

extern "C" const obx_setting *obx_setting_find(const char *file, const char *section,
                                               const char *key)
{
    return obx_setting_lookup(obx_settings_file_find(file), section, key);
}
