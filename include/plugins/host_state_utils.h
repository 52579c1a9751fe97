/* The host-state plugin kvo_host_state.3.so as the memory scanner sees it:
 * the host header of every message and the one call that fills it.
 *
 * "get_log_ctm_header_util" fills the caller's header: 0 on success, any
 * other value a failure code. The three texts it points to are owned by the
 * host-state plugin and stay valid and unchanged while the caller packages
 * the message (until the next call from the same thread). */
#ifndef KVO_PLUGINS_HOST_STATE_UTILS_H
#define KVO_PLUGINS_HOST_STATE_UTILS_H

#include <stddef.h>
#include <stdint.h>

#define HOST_STATE_MODULE "kvo_host_state.3.dll"
#define HOST_STATE_HEADER_SYMBOL "get_log_ctm_header_util"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct log_ctm_header {
    uint64_t seq;          /* message sequence number, strictly increasing */
    char time_str[32];     /* local time "YYYY-MM-DD HH:MM:SS" */
    const char *host_uuid; /* host identifier */
    const char *host_ip;   /* address of the default route's interface */
    const char *ip_list;   /* every non-loopback address, comma separated */
    void *reserved;        /* the host-state plugin's own; not read */
    uint64_t timestamp;    /* milliseconds since 1970, UTC */
} log_ctm_header;

#ifdef __cplusplus
static_assert(offsetof(log_ctm_header, seq) == 0, "seq at 0");
static_assert(offsetof(log_ctm_header, time_str) == 8, "time_str at 8");
static_assert(offsetof(log_ctm_header, host_uuid) == 40, "host_uuid at 40");
static_assert(offsetof(log_ctm_header, host_ip) == 48, "host_ip at 48");
static_assert(offsetof(log_ctm_header, ip_list) == 56, "ip_list at 56");
static_assert(offsetof(log_ctm_header, timestamp) == 72, "timestamp at 72");
static_assert(sizeof(log_ctm_header) == 80, "log_ctm_header is 80 bytes");
#endif

typedef int (*host_state_header_fn)(log_ctm_header *header);

#ifdef __cplusplus
}
#endif

#endif
