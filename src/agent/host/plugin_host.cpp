/* Loading and supervising the hosted plugins.
 *
 * A plugin is a module in <root>/bin with the export "<name>_init", where
 * <name> is its file name up to the first '.'. A plugin that also exports
 * "<name>_running" has a worker governed by the module switch: the switch
 * stops the worker from inside, and the host starts it again when the switch
 * turns scanning back on. */
#include "plugin_host.h"

#include <stdio.h>
#include <string.h>

#include "host/obxbase.h"
#include "platform/win32.h"
#include "plugins/module_switch.h"

#define MS_MODULE "kvo_module_switch.1.so"
#define STOP_POLL_MS 100
#define MAX_KEEPALIVE 32

int plugin_export_name(const char *file, const char *suffix, char *out, int size)
{
    const char *dot = strchr(file, '.');
    int base = dot ? (int)(dot - file) : (int)strlen(file);
    int n = snprintf(out, (size_t)size, "%.*s%s", base, file, suffix);
    return (n > 0 && n < size) ? 0 : -1;
}

/* The same reading of the record as the memory scanner's main loop. */
static int switch_scan_on(const volatile void *record)
{
    const volatile ms_conf *conf = (const volatile ms_conf *)record;
    if (conf->in_force == 0)
        return 1;
    int16_t flag = conf->mode != 0 ? conf->mem_scan_alt : conf->mem_scan;
    return flag != 0;
}

static void bind_switch(plugin_host *host)
{
    void *module = dll_open(MS_MODULE);
    if (module == NULL) {
        OBX_LOG(OBX_LOG_WARN, "cannot load %s (error %u): plugins run unswitched and cannot be stopped cleanly",
                MS_MODULE, (unsigned)GetLastError());
        return;
    }
    host->ms_conf = (const volatile void *)dll_get_addr(module, "g_ms_conf");
    host->ms_set_mem_scan = (void (*)(int16_t))dll_get_addr(module, "kvo_ms_set_mem_scan");
    if (host->ms_conf == NULL || host->ms_set_mem_scan == NULL) {
        OBX_LOG(OBX_LOG_WARN, "%s lacks g_ms_conf or kvo_ms_set_mem_scan: plugins run unswitched", MS_MODULE);
        host->ms_conf = NULL;
        host->ms_set_mem_scan = NULL;
        dll_close(module);
        return;
    }
    host->switch_was_on = switch_scan_on(host->ms_conf);
}

static int load_plugin(hosted_plugin *p, const char *file)
{
    snprintf(p->file, sizeof p->file, "%s", file);
    char running_name[AGENT_NAME_MAX];
    if (plugin_export_name(file, "_init", p->init_name, sizeof p->init_name) != 0 ||
        plugin_export_name(file, "_running", running_name, sizeof running_name) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "plugin name %s too long", file);
        return -1;
    }
    void *module = dll_open(file);
    if (module == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "cannot load plugin %s (error %u)", file, (unsigned)GetLastError());
        return -1;
    }
    p->init = (plugin_init_fn)dll_get_addr(module, p->init_name);
    if (p->init == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "plugin %s has no export %s", file, p->init_name);
        dll_close(module);
        return -1;
    }
    p->running = (plugin_running_fn)dll_get_addr(module, running_name);
    return 0;
}

int plugin_host_start(plugin_host *host, const agent_settings *settings)
{
    memset(host, 0, sizeof *host);
    bind_switch(host);
    for (int i = 0; i < settings->plugin_count; i++) {
        hosted_plugin *p = &host->plugins[host->count];
        if (load_plugin(p, settings->plugins[i]) != 0)
            continue;
        int ret = p->init();
        OBX_LOG(OBX_LOG_INFO, "plugin %s started (%s returned %d)", p->file, p->init_name, ret);
        host->count++;
    }
    return host->count;
}

void plugin_host_watch_switch(plugin_host *host)
{
    if (host->ms_conf == NULL)
        return;
    int on = switch_scan_on(host->ms_conf);
    if (on && !host->switch_was_on)
        host->restart_pending = 1;
    if (!on)
        host->restart_pending = 0;
    host->switch_was_on = on;
    if (!host->restart_pending)
        return;
    /* A worker that saw the switch go off may still be tearing down; wait
     * for its end, then start it again. */
    int waiting = 0;
    for (int i = 0; i < host->count; i++) {
        hosted_plugin *p = &host->plugins[i];
        if (p->running == NULL)
            continue;
        if (p->running()) {
            waiting = 1;
            continue;
        }
        OBX_LOG(OBX_LOG_INFO, "module switch turned scanning back on: starting %s again", p->file);
        p->init();
    }
    host->restart_pending = waiting;
}

/* The keep-alive table and the line that names a stale module, shared by
 * the periodic log and the service manager's status. */
static int list_keepalive(obx_keepalive_entry *entries)
{
    int n = obx_keepalive_list(entries, MAX_KEEPALIVE);
    return n > MAX_KEEPALIVE ? MAX_KEEPALIVE : n;
}

static void stale_line(const obx_keepalive_entry *e, char *out, int size)
{
    uint64_t now = get_uptime_msec();
    uint64_t silent_s = now > e->last_ms ? (now - e->last_ms) / 1000 : 0;
    str_snprintf(out, size, "module %s is stale: silent for %I64u s (limit %d s)", e->name, silent_s,
                 e->timeout_s);
}

void plugin_host_check_stale(void)
{
    obx_keepalive_entry entries[MAX_KEEPALIVE];
    int n = list_keepalive(entries);
    for (int i = 0; i < n; i++) {
        if (!entries[i].stale)
            continue;
        char line[256];
        stale_line(&entries[i], line, sizeof line);
        OBX_LOG(OBX_LOG_WARN, "%s", line);
    }
}

int plugin_host_health(const plugin_host *host, char *status, int size)
{
    obx_keepalive_entry entries[MAX_KEEPALIVE];
    int n = list_keepalive(entries);
    for (int i = 0; i < n; i++) {
        if (entries[i].stale) {
            stale_line(&entries[i], status, size);
            return 0;
        }
    }
    if (host->ms_conf != NULL && !host->switch_was_on) {
        str_snprintf(status, size, "memory scanning switched off (config/module_switch.ini)");
        return 1;
    }
    for (int i = 0; i < host->count; i++) {
        const hosted_plugin *p = &host->plugins[i];
        if (p->running != NULL && !p->running() && !host->restart_pending) {
            str_snprintf(status, size, "%s stopped: its start failed or it ended; see its log", p->file);
            return 1;
        }
    }
    str_snprintf(status, size, "running %d plugin(s), memory scanning on", host->count);
    return 1;
}

static int any_running(const plugin_host *host)
{
    for (int i = 0; i < host->count; i++) {
        if (host->plugins[i].running != NULL && host->plugins[i].running())
            return 1;
    }
    return 0;
}

int plugin_host_stop(plugin_host *host, int timeout_s)
{
    if (!any_running(host))
        return 0;
    if (host->ms_set_mem_scan == NULL)
        return -1; /* nothing can tell the workers to end */
    host->restart_pending = 0;
    host->ms_set_mem_scan(0);
    uint64_t deadline = get_uptime_msec() + (uint64_t)timeout_s * 1000u;
    while (any_running(host)) {
        if (get_uptime_msec() >= deadline)
            return -1;
        Sleep(STOP_POLL_MS);
    }
    /* The flag clears as a worker's last step; give its thread a moment to
     * return before the process runs its exit handlers. */
    Sleep(STOP_POLL_MS);
    return 0;
}
