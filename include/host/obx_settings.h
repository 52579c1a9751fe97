/* The settings files under <root>/config, each described once: its sections,
 * and every key with its type, range and default and the way its reader
 * reads a number. The readers (the scanner, the module switch, the upload
 * plugins, the host, the engine) take their bounds and defaults from these
 * tables and read numbers through obx_setting_read, so a key is not
 * described twice; the settings check (kvo-agent --check-config, kvo-ctl
 * check-config) walks the same tables.
 *
 * Each file keeps the number reading its reader always had (they differ:
 * automatic base or decimal, clamped or replaced by the default, kept from
 * the last read, refused); obx_setting_read gives the value that reader
 * uses and why it is not the text as written. */
#ifndef KVO_HOST_OBX_SETTINGS_H
#define KVO_HOST_OBX_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum obx_setting_type {
    OBX_SETTING_NUMBER,   /* an integer in [lo, hi], read as `reading` says */
    OBX_SETTING_TEXT,     /* any text (a path, a URL, a list the reader splits) */
    OBX_SETTING_CHOICE,   /* one of `choices` ("a|b|c") */
    OBX_SETTING_PID_LIST, /* comma-separated pids (obx_parse_pid_list) */
};

/* How a number is read, one per reader. */
enum obx_number_reading {
    /* strtoull with base 0, the low 32 bits kept and tested as a signed
     * number against [lo, hi]; outside it the default (mem_scan.ini) */
    OBX_READ_AUTO32_DEFAULT,
    /* strtoul with base 0 in 32 bits ("-1" wraps, a larger number
     * saturates), then clamped to [lo, hi] (mem_trojans_conf.ini) */
    OBX_READ_AUTO32_CLAMP,
    /* decimal; not a number: the default; outside [lo, hi]: the nearest
     * bound; an empty value is a missing key (upload.ini) */
    OBX_READ_DECIMAL_CLAMP,
    /* decimal; not a number or outside [lo, hi]: the default (agent.ini) */
    OBX_READ_DECIMAL_DEFAULT,
    /* decimal; not a number or outside [lo, hi]: the value read before is
     * kept, at the first read the default (module_switch.ini) */
    OBX_READ_DECIMAL_KEEP,
    /* decimal; not a number or outside [lo, hi]: refused, the part that
     * reads it does not start; an empty value is a missing key ([kafka]) */
    OBX_READ_DECIMAL_REFUSE,
    /* unsigned decimal; not a number: the default; outside [lo, hi]: the
     * nearest bound (windows_strategy.ini) */
    OBX_READ_UNSIGNED_CLAMP,
    /* unsigned decimal; not a number or outside [lo, hi]: the default
     * (md_storage.ini) */
    OBX_READ_UNSIGNED_DEFAULT,
};

/* Flags of a key. */
#define OBX_SETTING_NEGATIVE_LOW 1u /* a negative number takes lo (instead of wrapping) */
#define OBX_SETTING_UNCHECKED 2u    /* the reader keeps any number as read, in range or not */
#define OBX_SETTING_EXPECTED 4u     /* its reader logs a missing key as an error */
#define OBX_SETTING_NUMBERED 8u     /* key is a prefix: key0, key1 ... key<sum-1> */
#define OBX_SETTING_OWN_CHECK 16u   /* the settings check reads it with its file's own checks */

typedef struct obx_setting {
    const char *section;
    const char *key;
    int32_t type;    /* obx_setting_type */
    int32_t reading; /* obx_number_reading, numbers only */
    int64_t lo, hi;  /* numbers: the range the reader accepts */
    int64_t def;     /* numbers: the value of a missing key */
    const char *def_text; /* the default as the docs write it ("" for none) */
    const char *choices;  /* choices: "a|b|c"; null otherwise */
    uint32_t flags;
    const char *unit; /* "s", "ms", "MiB" ... or "" */
} obx_setting;

typedef struct obx_settings_file {
    const char *name;            /* file name in config/: "mem_scan.ini" */
    const char *reader;          /* who reads it, for messages */
    const char *const *sections; /* known sections, null-terminated */
    const obx_setting *keys;
    int32_t key_count;
    int32_t ignore_case; /* its reader matches names without regard to case */
    int32_t optional;    /* a missing file is normal: its reader does without */
} obx_settings_file;

/* Every described file, in the order the check reports them. */
const obx_settings_file *obx_settings_files(int32_t *count);
/* The file of that name ("upload.ini"), or null. */
const obx_settings_file *obx_settings_file_find(const char *name);
/* The key of a file, or null. Numbered keys match "cmdline7" as well. */
const obx_setting *obx_setting_lookup(const obx_settings_file *file, const char *section,
                                      const char *key);
const obx_setting *obx_setting_find(const char *file, const char *section, const char *key);

/* What the key's reader makes of a present value text: the value it uses in
 * *used. prev is the value read before (OBX_READ_DECIMAL_KEEP; pass the
 * default otherwise). Returns
 *   0  used as written;
 *   1  replaced or clamped: *used is the value in force, *why says why
 *      ("is not a number", "is above the most allowed" ...);
 *  -1  refused (OBX_READ_DECIMAL_REFUSE): the reader does not start, *why
 *      says why.
 * Only for OBX_SETTING_NUMBER keys. */
int32_t obx_setting_read(const obx_setting *k, const char *text, int64_t prev, int64_t *used,
                         const char **why);

/* A pid list "1234, 5678": decimal pids from 1 to OBX_PID_LIST_MAX_PID,
 * comma-separated, blanks around each; at most max of them. Empty or blank
 * text gives 0 pids (*count 0) and 0; any other text that is not such a list
 * gives -1 and *count 0. */
#define OBX_PID_LIST_MAX_PID 4194304u
int32_t obx_parse_pid_list(const char *text, uint32_t *pids, int32_t max, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif
