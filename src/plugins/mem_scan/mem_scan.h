/* The memory-scan plugin's frame: the export, the worker thread, its start-up
 * steps, the main loop and the module-switch loader. */
#ifndef KVO_MEM_SCAN_H
#define KVO_MEM_SCAN_H

#include <stdint.h>

#include "plugins/module_switch.h"

#ifdef _WIN32
#define KVO_EXPORT extern "C" __declspec(dllexport)
#else
#define KVO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

/* Starts the worker unless one runs; always 0. The host's one entry point. */
KVO_EXPORT int kvo_mem_scan_init(void);
/* The running flag: 1 from an accepted start until the worker's teardown has
 * finished. The host polls it to know when it may start the plugin again and
 * when a shutdown is complete. */
KVO_EXPORT int kvo_mem_scan_running(void);

unsigned mem_scan_thread(void *unused);
int init_ipc_handle(void);
int init_keepalive(void);
/* The commit timer (every COMMIT_PERIOD_MS, first at the next pump: the scan
 * cache's transaction and a rebuilt detection filter's) and the snapshot
 * timer, on the calling thread's loop. */
#define COMMIT_PERIOD_MS 10000
int init_timer(void);
/* Closes the three timers of the worker (those that exist). */
void close_timers(void);
void scan_process_cache(void);

/* Address of the switch record of kvo_module_switch.1.so, or null. */
const volatile ms_conf *get_ms_conf(void);
/* 1 when the record lets memory scanning go on. */
int ms_conf_scan_on(const volatile ms_conf *conf);
/* The switch record get_ms_conf found, kept for the life of the process;
 * null until found. */
extern const volatile ms_conf *g_ms_conf_bound;

#endif
