/* Windows has no notify socket: a service tells the service control
 * manager through its control handler instead, which this agent does not
 * have yet. Every call finds no manager and does nothing. */
#include "service_notify.h"

#include <string.h>

int service_notify_open_from(service_notify *sn, const char *socket_name, const char *watchdog_usec,
                             const char *watchdog_pid, uint64_t now_ms)
{
    memset(sn, 0, sizeof *sn);
    sn->fd = -1;
    return 1;
}

int service_notify_open(service_notify *sn, uint64_t now_ms)
{
    return service_notify_open_from(sn, nullptr, nullptr, nullptr, now_ms);
}

void service_notify_close(service_notify *sn) { sn->fd = -1; }
int service_notify_send(service_notify *sn, const char *message) { return 0; }
int service_notify_status(service_notify *sn, const char *text) { return 0; }
int service_notify_ready(service_notify *sn, const char *status) { return 0; }
int service_notify_stopping(service_notify *sn, const char *status) { return 0; }
int service_notify_watchdog(service_notify *sn, uint64_t now_ms, int alive) { return 0; }
