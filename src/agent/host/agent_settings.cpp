/* Reads agent.ini. Every key has a default, so a missing file still gives a
 * working agent that hosts the memory scanner. */
#include "agent_settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/obx_settings.h"
#include "host/obxbase.h"

#define AGENT_SECTION "agent"
#ifdef _WIN32
#define DEFAULT_PLUGINS "kvo_mem_scan.30.dll"
#else
#define DEFAULT_PLUGINS "kvo_mem_scan.30.so"
#endif

static int table_default(const char *key)
{
    return (int)obx_setting_find("agent.ini", AGENT_SECTION, key)->def;
}

static void set_defaults(agent_settings *s)
{
    memset(s, 0, sizeof *s);
    s->log_level = table_default("log_level");
    s->stale_check_interval = table_default("stale_check_interval");
    s->stop_timeout = table_default("stop_timeout");
}

/* Splits a comma-separated list into names, trimming blanks. */
static void parse_plugins(const char *list, agent_settings *s)
{
    s->plugin_count = 0;
    const char *p = list;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char *start = p;
        while (*p != '\0' && *p != ',')
            p++;
        const char *end = p;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
            end--;
        size_t len = (size_t)(end - start);
        // Happens only at the end of the list: for "a.so, " the second pass skips the comma and
        // blank, finds no name and the loop ends.
        if (len == 0)
            continue;
        // The length must leave room for the terminating NUL written below.
        if (len >= AGENT_NAME_MAX || memchr(start, '/', len) != NULL) {
            OBX_LOG(OBX_LOG_ERROR, "agent.ini: plugin name \"%.*s\" ignored (a file name in bin/ is expected)",
                    (int)len, start);
            continue;
        }
        // Tested only once a further usable name turns up, so a list of exactly AGENT_MAX_PLUGINS
        // names logs nothing.
        if (s->plugin_count == AGENT_MAX_PLUGINS) {
            OBX_LOG(OBX_LOG_ERROR, "agent.ini: more than %d plugins, the rest are ignored", AGENT_MAX_PLUGINS);
            return;
        }
        memcpy(s->plugins[s->plugin_count], start, len);
        s->plugins[s->plugin_count][len] = '\0';
        s->plugin_count++;
    }
}

/* A key as its table reads it: a decimal integer within the key's range;
 * anything else keeps the default, with a warning. */
static int read_int(ini_file *ini, const char *key)
{
    const obx_setting *k = obx_setting_find("agent.ini", AGENT_SECTION, key);
    const char *text = ini_file_get(ini, AGENT_SECTION, key);
    if (text == NULL)
        return (int)k->def;
    int64_t v = k->def;
    if (obx_setting_read(k, text, k->def, &v, NULL) != 0)
        OBX_LOG(OBX_LOG_WARN, "agent.ini: %s = \"%s\" is not a number from %d to %d, using %d", key,
                text, (int)k->lo, (int)k->hi, (int)v);
    return (int)v;
}

int load_agent_settings(const char *path, agent_settings *out)
{
    set_defaults(out);
    ini_file *ini = ini_file_load(path);
    if (ini == NULL) {
        parse_plugins(DEFAULT_PLUGINS, out);
        return -1;
    }
    const char *plugins = ini_file_get(ini, AGENT_SECTION, "plugins");
    parse_plugins(plugins != NULL ? plugins : DEFAULT_PLUGINS, out);
    out->log_level = read_int(ini, "log_level");
    out->stale_check_interval = read_int(ini, "stale_check_interval");
    out->stop_timeout = read_int(ini, "stop_timeout");
    const char *charset = ini_file_get(ini, AGENT_SECTION, "charset");
    if (charset != NULL)
        snprintf(out->charset, sizeof out->charset, "%s", charset);
    ini_file_free(ini);
    return 0;
}
