/* kvo_module_switch.1.so (kvo_module_switch.1.dll): the agent's module switch.
 *
 * Exports the record g_ms_conf (include/plugins/module_switch.h), filled from
 * <root>/config/module_switch.ini when the library is loaded and kept in step
 * with that file by a small watcher thread, so that "kvo-ctl switch mem_scan
 * off|on" takes effect within a second. Readers (the memory scanner, the
 * host) read the record without a lock; each field is written with a single
 * store of its own width.
 *
 * kvo_ms_set_mem_scan changes the record in memory only: the host turns
 * scanning off with it at shutdown, while the file keeps the operator's
 * choice for the next start. The file is read again only when it changes. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host/obx_settings.h"
#include "host/obxbase.h"
#include "platform/win32.h"
#include "plugins/module_switch.h"
#include "ms_publish.h"
#include "ms_watch.h"

#ifdef _WIN32
#define MS_VISIBLE __declspec(dllexport)
#else
#define MS_VISIBLE __attribute__((visibility("default")))
#endif
#define MS_EXPORT extern "C" MS_VISIBLE
#define MS_INI_SECTION "module_switch"
#define MS_INI_NAME "module_switch.ini"

/* A definition, hence the braces: extern "C" alone would only declare it. */
extern "C" {
MS_VISIBLE ms_conf g_ms_conf;
}

/* The four settings as read from the file (ms_settings, in ms_publish.h);
 * missing file or key: defaults. */
static const ms_settings k_ms_defaults = {1, 0, 1, 1};

/* <root>/config/module_switch.ini; when the host has not set a root yet,
 * the root is the parent of the directory holding this library. */
static int ms_ini_path(char *out, size_t size)
{
    const char *root = obx_get_root();
    if (root != NULL && root[0] != '\0') {
        int n = snprintf(out, size, "%s/config/" MS_INI_NAME, root);
        return (n > 0 && (size_t)n < size) ? 0 : -1;
    }
    char dir[1024];
    if (ms_module_dir(dir, sizeof dir) != 0)
        return -1;
    int n = snprintf(out, size, "%s/../config/" MS_INI_NAME, dir);
    return (n > 0 && (size_t)n < size) ? 0 : -1;
}

static int ms_same_stamp(const ms_file_stamp *a, const ms_file_stamp *b)
{
    return a->exists == b->exists && a->dev == b->dev && a->ino == b->ino &&
           a->size == b->size && a->mtime_ns == b->mtime_ns;
}

/* Reads one key as its table reads it: a decimal integer within the range
 * of its field. A missing key gives the default. A value that is not a
 * number, or does not fit the field, keeps the previous value (at the first
 * read: the default) with a warning: cast into the field, 65536 would read
 * as 0 and turn scanning off. */
static long long ms_read_key(ini_file *ini, const char *path, const char *key, long long prev)
{
    const obx_setting *k = obx_setting_find("module_switch.ini", MS_INI_SECTION, key);
    const char *text = ini_file_get(ini, MS_INI_SECTION, key);
    if (text == NULL)
        return k->def;
    int64_t value = prev;
    const char *why = NULL;
    if (obx_setting_read(k, text, prev, &value, &why) == 0)
        return value;
    if (strcmp(why, "is not a number") == 0)
        OBX_LOG_CONSOLE(OBX_LOG_WARN, "module switch: [%s] = \"%s\" in %s is not a number, keeping %I64d",
                        key, text, path, (int64_t)prev);
    else
        OBX_LOG_CONSOLE(OBX_LOG_WARN,
                        "module switch: [%s] = \"%s\" in %s is out of range %I64d..%I64d, keeping %I64d",
                        key, text, path, (int64_t)k->lo, (int64_t)k->hi, (int64_t)prev);
    return value;
}

/* The file's settings over prev (what the file said last time). */
static void ms_read_file(const char *path, const ms_settings *prev, ms_settings *out)
{
    *out = k_ms_defaults;
    ini_file *ini = ini_file_load(path);
    if (ini == NULL)
        return;
    out->in_force = (uint16_t)ms_read_key(ini, path, "in_force", prev->in_force);
    out->mode = (uint32_t)ms_read_key(ini, path, "mode", prev->mode);
    out->mem_scan = (int16_t)ms_read_key(ini, path, "mem_scan", prev->mem_scan);
    out->mem_scan_alt = (int16_t)ms_read_key(ini, path, "mem_scan_alt", prev->mem_scan_alt);
    ini_file_free(ini);
}

/* Field by field: the record has padding, which memcmp would compare too. */
static int ms_same_settings(const ms_settings *a, const ms_settings *b)
{
    return a->in_force == b->in_force && a->mode == b->mode && a->mem_scan == b->mem_scan &&
           a->mem_scan_alt == b->mem_scan_alt;
}

static void ms_publish(const ms_settings *s)
{
    ms_publish_to(&g_ms_conf, s, NULL, NULL);
    kvo_wake_sleepers();
}

static void ms_log_settings(const ms_settings *s, const char *path)
{
    OBX_LOG(OBX_LOG_INFO, "module switch: in_force %d mode %u mem_scan %d mem_scan_alt %d (%s)",
            (int)s->in_force, (unsigned)s->mode, (int)s->mem_scan,
            (int)s->mem_scan_alt, path);
}

MS_EXPORT void kvo_ms_set_mem_scan(int16_t on)
{
    __atomic_store_n(&g_ms_conf.mem_scan, on, __ATOMIC_RELEASE);
    __atomic_store_n(&g_ms_conf.mem_scan_alt, on, __ATOMIC_RELEASE);
    kvo_wake_sleepers();
}

void ms_load_settings(ms_watch_state *st)
{
    char path[1024] = {0};
    ms_settings s = k_ms_defaults;
    memset(&st->seen, 0, sizeof st->seen);
    if (ms_ini_path(path, sizeof path) == 0) {
        ms_stamp_file(path, &st->seen);
        ms_read_file(path, &k_ms_defaults, &s);
        ms_log_settings(&s, path);
    }
    ms_publish(&s);
    st->last = s;
}

void ms_watch_pass(ms_watch_state *st)
{
    char path[1024];
    if (ms_ini_path(path, sizeof path) != 0)
        return;
    ms_file_stamp now;
    ms_stamp_file(path, &now);
    if (ms_same_stamp(&now, &st->seen))
        return;
    st->seen = now;
    ms_settings next;
    ms_read_file(path, &st->last, &next);
    ms_publish(&next);
    if (!ms_same_settings(&next, &st->last))
        ms_log_settings(&next, path);
    st->last = next;
}
