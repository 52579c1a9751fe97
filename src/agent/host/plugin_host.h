/* The plugins kvo-agent hosts, and the module switch it watches for them. */
#ifndef KVO_AGENT_PLUGIN_HOST_H
#define KVO_AGENT_PLUGIN_HOST_H

#include <stdint.h>

#include "agent_settings.h"

typedef int (*plugin_init_fn)(void);
typedef int (*plugin_running_fn)(void);

typedef struct hosted_plugin {
    char file[AGENT_NAME_MAX];    /* "kvo_mem_scan.30.so" */
    char init_name[AGENT_NAME_MAX]; /* "kvo_mem_scan_init" */
    plugin_init_fn init;
    plugin_running_fn running;    /* "<name>_running", optional */
} hosted_plugin;

typedef struct plugin_host {
    int count;
    hosted_plugin plugins[AGENT_MAX_PLUGINS];
    /* Module switch: record and its in-memory off switch; null when the
     * switch module could not be loaded. */
    const volatile void *ms_conf;
    void (*ms_set_mem_scan)(int16_t on);
    int switch_was_on;
    int restart_pending;
} plugin_host;

/* "kvo_mem_scan.30.so" -> "kvo_mem_scan" + suffix. 0, or -1 when cut. */
int plugin_export_name(const char *file, const char *suffix, char *out, int size);

/* Loads the switch and every listed plugin (from the module directory) and
 * calls each plugin's init export. Returns the number of plugins started. */
int plugin_host_start(plugin_host *host, const agent_settings *settings);
/* One poll of the switch: starts a plugin again when the switch has turned
 * scanning back on and its worker has ended. */
void plugin_host_watch_switch(plugin_host *host);
/* Logs every keep-alive module that has been silent too long. */
void plugin_host_check_stale(void);
/* Whether the plugins look alive to the keep-alive table (no module silent
 * longer than its limit): 1 or 0, with a one-line status for the service
 * manager in status (the stale module, scanning switched off, a stopped
 * plugin, or running). */
int plugin_host_health(const plugin_host *host, char *status, int size);
/* Turns scanning off in memory and waits up to timeout_s for every plugin
 * with a running flag to end. 0 when all ended, -1 otherwise. */
int plugin_host_stop(plugin_host *host, int timeout_s);

#endif
