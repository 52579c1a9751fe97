/* The plugin frame: the export starts one worker thread; the worker registers
 * the plugin with the agent, builds the global set, runs the main loop until
 * the module switch turns memory scanning off, and tears everything down.
 *
 * Everything after the export runs on the worker thread. Timer callbacks and
 * IPC handlers are dispatched only by the worker's own event-loop pump in the
 * main loop, so they never overlap a scan pass and the plugin takes no locks. */
#include "mem_scan.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "global_set.h"
#include "host/cl_ev.h"
#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "ipc_cmd.h"
#include "mem_scan_impl.h"
#include "mem_scan_sqlite.h"
#include "mt_sqlite.h"
#include "platform/win32.h"
#include "scan_stats.h"

#define MS_MODULE_NAME "kvo_module_switch.1.dll"
#define KEEPALIVE_NAME "mem_scan"
#define KEEPALIVE_TIMEOUT_S 300
#define KEEPALIVE_PERIOD_MS 30000
#define SNAPSHOT_PERIOD_MS 120000
#define PASS_SLEEP_MS 1000

/* Written by the export (host thread) and by the end of the worker. */
static int s_running;

static void *s_keepalive_timer;
static void *s_auto_transaction;
static void *s_snapshot_timer;

/* The switch record once found; kept for the life of the process. */
const volatile ms_conf *g_ms_conf_bound;

static int running_get(void) { return __atomic_load_n(&s_running, __ATOMIC_ACQUIRE); }
static void running_set(int v) { __atomic_store_n(&s_running, v, __ATOMIC_RELEASE); }

KVO_EXPORT int kvo_mem_scan_running(void) { return running_get(); }

KVO_EXPORT int kvo_mem_scan_init(void)
{
    if (running_get()) {
        OBX_LOG(OBX_LOG_DEBUG, "kvo_memory_scan thread already runing.");
        return 0;
    }
    running_set(1);
    OBX_LOG(OBX_LOG_INFO, "kvo_memory_scan plugin init");

    HANDLE thread = NULL;
    uint32_t tid = 0;
    if (cl_ev_create_isolated_thread(&thread, NULL, NULL, mem_scan_thread, NULL, 0, &tid) != 0) {
        if (thread != NULL) {
            TerminateThread(thread, 1);
            thread = NULL;
        }
        OBX_LOG(OBX_LOG_ERROR, "create memory scan thread failed.");
        running_set(0);
        exit(-1);
    }
    /* The worker is detached; its handle is not kept. */
    CloseHandle(thread);
    return 0;
}

int init_ipc_handle(void)
{
    ipc_handler_table table = {{
        (void *)&handle_obx_status_change_default,
        (void *)&handle_status_query,
        (void *)&handle_ipc_cmd,
        NULL,
    }};
    int ret = reg_ipc_handler("sc_hdl", &table);
    if (ret != 0) {
        OBX_LOG(OBX_LOG_ERROR, "init_ipc_handle failed, error: %d", ret);
        return -1;
    }
    return 0;
}

int init_keepalive(void)
{
    if (load_keepalive_resource() != 0) {
        OBX_LOG(OBX_LOG_ERROR, "load keepalive resource failed, error: %s", strerror(errno));
        return -1;
    }
    if (reg_module(KEEPALIVE_NAME, KEEPALIVE_TIMEOUT_S) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "reg mem_scan module failed, error: %s", strerror(errno));
        return -1;
    }
    s_keepalive_timer =
        cl_timerplus_start(KEEPALIVE_PERIOD_MS, KEEPALIVE_PERIOD_MS, update_module_time, NULL);
    if (s_keepalive_timer == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "reg s_keepalive_timer failed.");
        return -1;
    }
    return 0;
}

/* Commits the scan cache's transaction and begins the next; commits the
 * detection filter's transaction too when a rebuild left one open, so that
 * its rows do not wait for the stop. */
static void on_auto_transaction(void *unused)
{
    commit_transaction(unused);
    mt_commit_transaction();
}

static void on_snapshot_timer(void *unused)
{
    stats_snapshot_timer(SNAPSHOT_PERIOD_MS);
    create_proc_snapshot();
}

int init_timer(void)
{
    s_auto_transaction = cl_timerplus_start(0, COMMIT_PERIOD_MS, on_auto_transaction, NULL);
    if (s_auto_transaction == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "start timer auto_transaction failed.");
        return -1;
    }
    s_snapshot_timer = cl_timerplus_start(0, SNAPSHOT_PERIOD_MS, on_snapshot_timer, NULL);
    if (s_snapshot_timer == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "start timer auto_transaction failed.");
        return -1;
    }
    return 0;
}

static int init_global_set_step(void)
{
    if (init_global_set() != 0) {
        /* The worker ends without scanning: the operator must see it. */
        OBX_LOG_CONSOLE(OBX_LOG_ERROR, "init global set error");
        return -1;
    }
    return 0;
}

static int init_queues_step(void)
{
    if (init_proc_cache(&scan_queue) != 0)
        return -1;
    return init_proc_cache(&rescan_queue);
}

/* Every write of the scan cache lands in the transaction begun here. */
static int init_transaction_step(void)
{
    return start_transaction(&g_cache_db) != 0 ? -1 : 0;
}

/* Start-up steps in order; the first failure skips the rest. Each step logs
 * its own failure. */
typedef int (*init_step_fn)(void);
static const init_step_fn k_init_steps[] = {
    init_ipc_handle,
    init_keepalive,
    init_global_set_step,
    init_queues_step,
    init_transaction_step,
    init_timer,
};

static int run_init_steps(void)
{
    for (init_step_fn step : k_init_steps) {
        if (step() != 0)
            return -1;
    }
    return 0;
}

static void close_timer(void **timer)
{
    if (*timer == NULL)
        return;
    cl_timerplus_close(*timer);
    *timer = NULL;
}

void close_timers(void)
{
    close_timer(&s_auto_transaction);
    close_timer(&s_snapshot_timer);
    close_timer(&s_keepalive_timer);
}

/* The whole teardown, whatever the start-up reached: the two unregistrations
 * are always made, every other release acts on what exists. */
static void teardown(void)
{
    stats_worker_stopped();
    unreg_ipc_handler();
    unload_keepalive_resource();
    uninit_global_set();
    uninit_all_white_list();
    close_timers();
    cl_event_loop();
    OBX_LOG(OBX_LOG_INFO, "memory scan thread exit.");
    autolog_deinit();
}

unsigned mem_scan_thread(void *unused)
{
    char log_dir[512] = {0};
    dirutils_path_transform("@/../var/log/agent/mem_scan", log_dir, sizeof log_dir);
    autolog_init(log_dir, 5);

    if (run_init_steps() == 0) {
        OBX_LOG(OBX_LOG_INFO, "memory scan start success");
        stats_worker_started(1);
        scan_process_cache();
    } else {
        stats_worker_started(0);
    }
    teardown();
    running_set(0);
    return 0;
}

int ms_conf_scan_on(const volatile ms_conf *conf)
{
    if (conf->in_force == 0)
        return 1;
    int16_t flag = conf->mode != 0 ? conf->mem_scan_alt : conf->mem_scan;
    return flag != 0;
}

int mem_scan_stopping(void)
{
    /* Only a record already found can say stop: the loader (and its warning)
     * runs once per pass of the main loop, not at every pause. */
    const volatile ms_conf *conf = g_ms_conf_bound;
    return conf != NULL && !ms_conf_scan_on(conf);
}

int mem_scan_pause(uint32_t ms)
{
    uint64_t until = get_uptime_msec() + ms;
    for (;;) {
        /* The epoch is read before the test, so a switch-off between the
         * test and the wait still ends the wait. */
        uint32_t epoch = kvo_wake_epoch();
        if (mem_scan_stopping())
            return 1;
        uint64_t now = get_uptime_msec();
        if (now >= until)
            return 0;
        /* Woken by a change that keeps scanning on: pause for the rest. */
        if (kvo_sleep_wakeable((uint32_t)(until - now), epoch) == 0)
            return mem_scan_stopping();
    }
}

/* A missing switch module or record does not stop the plugin: the agent
 * always ships the switch, and losing it must not silently turn protection
 * off. The loop scans as if no switch were in force, and the loader tries
 * again (and logs) on every pass until the record is found. */
void scan_process_cache(void)
{
    for (;;) {
        const volatile ms_conf *conf = get_ms_conf();
        if (conf != NULL && !ms_conf_scan_on(conf))
            break;

        cl_ev_loop_nowait(1);
        cl_event_loop_once();
        OBX_LOG(OBX_LOG_DEBUG, "scan process cache");

        rescan_waiting_requests();
        if (fifo_saved_element(rescan_queue.scan_cache) > 0)
            rescan_once(&rescan_queue);
        if (mem_scan_stopping())
            break;
        if (fifo_saved_element(scan_queue.scan_cache) > 0) {
            scan_once(&scan_queue);
        } else if (g_proc_snapshot != NULL) {
            enum_process(&g_proc_snapshot);
            if (!mem_scan_stopping())
                scan_once(&scan_queue);
        }
        stats_walk_check_end(g_proc_snapshot != NULL, fifo_saved_element(scan_queue.scan_cache));
        if (mem_scan_pause(PASS_SLEEP_MS))
            break;
    }
    /* Requests still open when the worker stops get their last outcome
     * now: their records go with the queue. */
    rescan_abandon_requests();
}

const volatile ms_conf *get_ms_conf(void)
{
    if (g_ms_conf_bound != NULL)
        return g_ms_conf_bound;
    void *module = dll_open(MS_MODULE_NAME);
    if (module == NULL) {
        OBX_LOG(OBX_LOG_WARN, "load switch module failed, errno: %d\n", (int)GetLastError());
        return NULL;
    }
    g_ms_conf_bound = (const volatile ms_conf *)dll_get_addr(module, "g_ms_conf");
    if (g_ms_conf_bound != NULL)
        return g_ms_conf_bound; /* the module stays open for the life of the process */
    OBX_LOG(OBX_LOG_WARN, "module_switch load g_ms_conf symbol failed, errno: %d\n",
            (int)GetLastError());
    dll_close(module);
    return NULL;
}
