/* kvo-agent: the plugin host. Runs in the foreground (a service manager
 * supervises it), loads the plugins listed in <root>/config/agent.ini, calls
 * their init exports, starts a switched plugin again when the module switch
 * turns it back on, reports stale keep-alive modules, and on SIGTERM/SIGINT
 * stops the plugins through the switch before it exits.
 *
 * Under a notify-aware service manager ($NOTIFY_SOCKET) it says when the
 * plugins are started, feeds the manager's watchdog only while no plugin's
 * keep-alive is stale, says when it stops, and keeps a status line current.
 *
 * Its own log lines go to stderr (the main thread opens no log file), which
 * is what the service manager's journal captures.
 *
 * One agent per tree: a second one on the same root finds the lock in
 * <root>/var/run/ held and refuses to start.
 *
 * At start the settings check (settings_check.h) runs over every settings
 * file, and each finding is logged on stderr; findings never stop the start.
 * --check-config runs the check alone, prints it and exits.
 *
 * Exit status: 0 clean stop; 1 the plugins did not stop in time; 2 bad usage,
 * unusable root, another agent on the root, or no plugin could be started
 * (none listed, every entry refused or not loadable). A plugin that cannot
 * start its worker ends the process itself with status 255. */
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "agent_lock.h"
#include "agent_settings.h"
#include "host/obxbase.h"
#include "kvo_version.h"
#include "platform/install_root.h"
#include "plugin_host.h"
#include "service_notify.h"
#ifdef _WIN32
#include "var_rules_win.h"
#endif
#include "settings_check.h"

#define EXIT_STOP_TIMEOUT 1
#define EXIT_BAD_START 2
#define TICK_MS 250

static void usage(FILE *out)
{
    fprintf(out,
            "usage: kvo-agent [--root DIR] [--check-config] [--help] [--version]\n"
            "  --root DIR      installation root (bin/, lib/, config/, var/);\n"
            "                  default: the parent of the directory holding kvo-agent\n"
            "  --check-config  reads every settings file under config/ as the agent\n"
            "                  would, prints one line FILE:LINE: SECTION.KEY: MESSAGE\n"
            "                  per finding (unknown sections and keys, values out of\n"
            "                  range, not numbers or not used as written, values that\n"
            "                  switch a feature off) and a summary, and exits: 0 no\n"
            "                  findings, 1 findings, 2 bad usage. No agent is started.\n"
            "  --version       prints \"kvo-agent VERSION\" and exits 0\n"
            "Runs in the foreground; SIGTERM or SIGINT stops it.\n");
}

static int parse_args(int argc, char **argv, char *root, size_t size, int *check_only)
{
    root[0] = '\0';
    *check_only = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            exit(0);
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("kvo-agent %s\n", KVO_VERSION);
            exit(0);
        }
        if (strcmp(argv[i], "--check-config") == 0) {
            *check_only = 1;
            continue;
        }
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            if (realpath(argv[++i], root) == NULL) {
                fprintf(stderr, "kvo-agent: root %s: %s\n", argv[i], strerror(errno));
                return -1;
            }
            continue;
        }
        fprintf(stderr, "kvo-agent: unknown argument %s\n", argv[i]);
        usage(stderr);
        return -1;
    }
    if (root[0] == '\0' && kvo_install_root(root, size) != 0) {
        fprintf(stderr, "kvo-agent: cannot find the installation root; use --root\n");
        return -1;
    }
    struct stat st;
    if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "kvo-agent: root %s is not a directory\n", root);
        return -1;
    }
    return 0;
}

#ifdef _WIN32
/* Windows: Ctrl+C, Ctrl+Break, the console's close and a logoff or shutdown
 * come to a handler thread of the system; it only sets an event, on which
 * the main loop waits between its ticks. The number given back is the
 * signal a Linux agent would have logged (SIGINT for Ctrl+C, else SIGTERM). */
typedef int stop_set_t;
static HANDLE s_stop_event;
static volatile LONG s_stop_sig;

static BOOL WINAPI on_console_event(DWORD kind)
{
    InterlockedExchange(&s_stop_sig, kind == CTRL_C_EVENT ? SIGINT : SIGTERM);
    SetEvent(s_stop_event);
    return TRUE;
}

static void block_stop_signals(stop_set_t *set)
{
    *set = 0;
    s_stop_event = CreateEventA(NULL, TRUE, FALSE, NULL);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

static int wait_signal(const stop_set_t *set, int ms)
{
    if (WaitForSingleObject(s_stop_event, (DWORD)ms) != WAIT_OBJECT_0)
        return 0;
    return (int)InterlockedCompareExchange(&s_stop_sig, 0, 0);
}
#else
typedef sigset_t stop_set_t;
/* The stop signals are taken only by sigtimedwait on this thread: block them
 * before any plugin starts a thread, so every thread inherits the mask. */
static void block_stop_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    pthread_sigmask(SIG_BLOCK, set, NULL);
    /* A peer that leaves mid-reply must not kill the agent; there is no reload. */
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
}

static int wait_signal(const sigset_t *set, int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    int sig = sigtimedwait(set, NULL, &ts);
    return sig > 0 ? sig : 0;
}
#endif

static void log_finding(const settings_finding *f, void *ctx)
{
    char line[2048];
    settings_finding_format(f, line, sizeof line);
    OBX_LOG_CONSOLE(OBX_LOG_WARN, "settings: %s", line);
}

/* Every finding of the settings check on stderr, then how many. */
static void check_settings_at_start(const char *root)
{
    int32_t found = settings_check_root(root, 0, log_finding, nullptr);
    if (found > 0)
        OBX_LOG_CONSOLE(OBX_LOG_WARN,
                        "settings: %d finding(s) under %s/config; starting anyway "
                        "(kvo-agent --check-config lists them)",
                        (int)found, root);
}

int main(int argc, char **argv)
{
    char root[PATH_MAX];
    int check_only = 0;
    if (parse_args(argc, argv, root, sizeof root, &check_only) != 0)
        return EXIT_BAD_START;
    if (check_only) {
        obx_set_root(root);
        return settings_check_print(root, SETTINGS_CHECK_RULES, stdout) == 0 ? 0 : 1;
    }
    /* Before anything is loaded: a second agent must not bind, log or
     * write a cache at all. */
    pid_t holder = 0;
    char why[256];
    int locked = agent_lock_take(root, &holder, why, sizeof why);
    if (locked == 1) {
        if (holder > 0)
            fprintf(stderr, "kvo-agent: another kvo-agent (pid %ld) is running on root %s; not starting\n",
                    (long)holder, root);
        else
            fprintf(stderr, "kvo-agent: another kvo-agent is running on root %s; not starting\n", root);
        return EXIT_BAD_START;
    }
    if (locked != 0) {
        fprintf(stderr, "kvo-agent: cannot take the agent lock of root %s: %s\n", root, why);
        return EXIT_BAD_START;
    }

    stop_set_t stop_set;
    block_stop_signals(&stop_set);
    obx_set_root(root);

    char ini_path[PATH_MAX + 32];
    snprintf(ini_path, sizeof ini_path, "%s/config/agent.ini", root);
    agent_settings settings;
    int ini_ok = load_agent_settings(ini_path, &settings);
    obx_log_set_level(settings.log_level);
    if (settings.charset[0] != '\0')
        obx_set_ansi_charset(settings.charset);
    if (ini_ok != 0)
        OBX_LOG(OBX_LOG_WARN, "cannot read %s: using the defaults", ini_path);
    OBX_LOG(OBX_LOG_INFO, "kvo-agent starting: root %s, %d plugin(s)", root, settings.plugin_count);
    check_settings_at_start(root);
#ifdef _WIN32
    /* Other users may not read the dumps, caches and logs. */
    agent_check_var_rules(root);
#endif

    /* Under systemd (Type=notify): readiness, watchdog and status lines. */
    service_notify notify;
    service_notify_open(&notify, get_uptime_msec());
    static plugin_host host;
    int started = plugin_host_start(&host, &settings);
    if (started == 0) {
        service_notify_status(&notify, "no plugin could be started");
        /* An agent that hosts nothing would idle and look healthy. */
        if (settings.plugin_count == 0)
            OBX_LOG(OBX_LOG_ERROR, "no plugin to start: the plugin list of %s names no usable plugin",
                    ini_path);
        else
            OBX_LOG(OBX_LOG_ERROR, "no plugin could be started");
        return EXIT_BAD_START;
    }

    char health[SERVICE_STATUS_MAX];
    plugin_host_health(&host, health, sizeof health);
    service_notify_ready(&notify, health);
    uint64_t stale_ms = (uint64_t)settings.stale_check_interval * 1000u;
    uint64_t next_stale = get_uptime_msec() + stale_ms;
    int sig = 0;
    while ((sig = wait_signal(&stop_set, TICK_MS)) == 0) {
        plugin_host_watch_switch(&host);
        /* The watchdog is fed only while no plugin's keep-alive is stale. */
        int alive = plugin_host_health(&host, health, sizeof health);
        service_notify_watchdog(&notify, get_uptime_msec(), alive);
        service_notify_status(&notify, health);
        if (stale_ms != 0 && get_uptime_msec() >= next_stale) {
            plugin_host_check_stale();
            next_stale = get_uptime_msec() + stale_ms;
        }
    }

    OBX_LOG(OBX_LOG_INFO, "kvo-agent: signal %d, stopping the plugins", sig);
    service_notify_stopping(&notify, "stopping the plugins");
    if (plugin_host_stop(&host, settings.stop_timeout) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "kvo-agent: plugins still running after %d s, exiting anyway",
                settings.stop_timeout);
        fflush(NULL);
        /* Workers still run: skip the exit handlers they could race with. */
        _exit(EXIT_STOP_TIMEOUT);
    }
    OBX_LOG(OBX_LOG_INFO, "kvo-agent stopped");
    return 0;
}
