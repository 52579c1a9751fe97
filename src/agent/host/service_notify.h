/* Readiness, watchdog and status messages to a notify-aware service manager
 * (systemd's Type=notify): one datagram per message, "KEY=VALUE" lines, on
 * the unix socket the manager names in $NOTIFY_SOCKET. Without that
 * variable every call is a no-op. */
#ifndef KVO_AGENT_SERVICE_NOTIFY_H
#define KVO_AGENT_SERVICE_NOTIFY_H

#include <stdint.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#endif

#define SERVICE_STATUS_MAX 256

typedef struct service_notify {
    int fd;                        /* -1: no manager to tell */
#ifndef _WIN32
    struct sockaddr_un addr;
    socklen_t addr_len;
#endif
    uint64_t watchdog_interval_ms; /* half the manager's timeout; 0: no watchdog */
    uint64_t next_watchdog_ms;     /* uptime at which the next ping is due */
    char last_status[SERVICE_STATUS_MAX];
} service_notify;

/* Opens the channel from the three texts the manager passes (each may be
 * null): the socket ("/path" or "@abstract"), the watchdog timeout in
 * microseconds and the pid the watchdog is meant for (pings only when it is
 * ours, or unset). now_ms starts the watchdog period. 0 when a manager is
 * there, 1 when none is named, -1 when the socket is unusable (then the
 * struct is closed and every later call does nothing). */
int service_notify_open_from(service_notify *sn, const char *socket_name, const char *watchdog_usec,
                             const char *watchdog_pid, uint64_t now_ms);
/* service_notify_open_from with $NOTIFY_SOCKET, $WATCHDOG_USEC and
 * $WATCHDOG_PID, which are then removed from the environment, so no child
 * of a plugin talks to the manager in the agent's name. */
int service_notify_open(service_notify *sn, uint64_t now_ms);
void service_notify_close(service_notify *sn);

/* Sends one message ("READY=1\nSTATUS=..."). 0 sent or nothing to send to,
 * -1 the send failed. */
int service_notify_send(service_notify *sn, const char *message);
/* STATUS=text, only when it differs from the status sent before. */
int service_notify_status(service_notify *sn, const char *text);
/* READY=1 with a status line. */
int service_notify_ready(service_notify *sn, const char *status);
/* STOPPING=1 with a status line. */
int service_notify_stopping(service_notify *sn, const char *status);
/* One step of the watchdog, called from the agent's main loop: WATCHDOG=1
 * when a ping is due and alive is non-zero. A loop that is stuck, or that
 * finds its plugins unhealthy, sends nothing, and the manager's timeout
 * ends the service. 1 when a ping was sent, 0 otherwise. */
int service_notify_watchdog(service_notify *sn, uint64_t now_ms, int alive);

#endif
