/* The service manager's notification protocol, spoken directly: a datagram
 * of newline-separated "KEY=VALUE" assignments sent to an AF_UNIX socket.
 * The manager learns the sender from the socket's credentials, so nothing
 * else is needed; no library is linked for six lines of protocol. */
#include "service_notify.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void set_closed(service_notify *sn)
{
    memset(sn, 0, sizeof *sn);
    sn->fd = -1;
}

/* Digits only, non-zero, no overflow: 0 and the value, or -1. */
static int parse_positive(const char *text, unsigned long long *out)
{
    if (text == NULL || text[0] < '0' || text[0] > '9')
        return -1;
    char *end = NULL;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v == 0)
        return -1;
    *out = v;
    return 0;
}

static uint64_t watchdog_interval(const char *usec_text, const char *pid_text)
{
    unsigned long long usec = 0;
    if (parse_positive(usec_text, &usec) != 0)
        return 0;
    /* The timeout may be meant for another process of the service. */
    unsigned long long pid = 0;
    if (pid_text != NULL && pid_text[0] != '\0' &&
        (parse_positive(pid_text, &pid) != 0 || pid != (unsigned long long)getpid()))
        return 0;
    /* Ping at half the timeout, so one late loop pass is not fatal. */
    uint64_t ms = usec / 2000u;
    return ms == 0 ? 1 : ms;
}

/* "/path" or "@name" (the abstract namespace: a leading NUL byte). */
static int fill_address(service_notify *sn, const char *name)
{
    size_t len = strlen(name);
    if ((name[0] != '/' && name[0] != '@') || len < 2 || len >= sizeof sn->addr.sun_path)
        return -1;
    sn->addr.sun_family = AF_UNIX;
    memcpy(sn->addr.sun_path, name, len);
    if (name[0] == '@') {
        sn->addr.sun_path[0] = '\0';
        sn->addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len);
    } else {
        sn->addr.sun_path[len] = '\0';
        sn->addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len + 1);
    }
    return 0;
}

int service_notify_open_from(service_notify *sn, const char *socket_name, const char *watchdog_usec,
                             const char *watchdog_pid, uint64_t now_ms)
{
    set_closed(sn);
    if (socket_name == NULL || socket_name[0] == '\0')
        return 1;
    if (fill_address(sn, socket_name) != 0) {
        set_closed(sn);
        return -1;
    }
    sn->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sn->fd < 0) {
        set_closed(sn);
        return -1;
    }
    sn->watchdog_interval_ms = watchdog_interval(watchdog_usec, watchdog_pid);
    sn->next_watchdog_ms = now_ms + sn->watchdog_interval_ms;
    return 0;
}

int service_notify_open(service_notify *sn, uint64_t now_ms)
{
    int rc = service_notify_open_from(sn, getenv("NOTIFY_SOCKET"), getenv("WATCHDOG_USEC"),
                                      getenv("WATCHDOG_PID"), now_ms);
    /* Called before any plugin thread exists, so changing the environment
     * races with nothing. */
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    return rc;
}

void service_notify_close(service_notify *sn)
{
    if (sn->fd >= 0)
        close(sn->fd);
    set_closed(sn);
}

int service_notify_send(service_notify *sn, const char *message)
{
    if (sn->fd < 0)
        return 0;
    /* Never wait on the manager: the main loop must keep its pace. */
    ssize_t n = sendto(sn->fd, message, strlen(message), MSG_DONTWAIT | MSG_NOSIGNAL,
                       (const struct sockaddr *)&sn->addr, sn->addr_len);
    return n < 0 ? -1 : 0;
}

/* message "HEAD\nSTATUS=text" (HEAD may be empty), recording the status. */
static int send_with_status(service_notify *sn, const char *head, const char *text)
{
    char message[SERVICE_STATUS_MAX + 32];
    snprintf(message, sizeof message, "%s%sSTATUS=%s", head, head[0] ? "\n" : "", text);
    snprintf(sn->last_status, sizeof sn->last_status, "%s", text);
    return service_notify_send(sn, message);
}

int service_notify_status(service_notify *sn, const char *text)
{
    if (sn->fd < 0 || strncmp(sn->last_status, text, sizeof sn->last_status - 1) == 0)
        return 0;
    return send_with_status(sn, "", text);
}

int service_notify_ready(service_notify *sn, const char *status)
{
    return send_with_status(sn, "READY=1", status);
}

int service_notify_stopping(service_notify *sn, const char *status)
{
    return send_with_status(sn, "STOPPING=1", status);
}

int service_notify_watchdog(service_notify *sn, uint64_t now_ms, int alive)
{
    if (sn->fd < 0 || sn->watchdog_interval_ms == 0 || now_ms < sn->next_watchdog_ms || !alive)
        return 0;
    sn->next_watchdog_ms = now_ms + sn->watchdog_interval_ms;
    return service_notify_send(sn, "WATCHDOG=1") == 0 ? 1 : 0;
}
