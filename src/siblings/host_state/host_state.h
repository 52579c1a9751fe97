/* Inner pieces of the host-state plugin, reachable by the unit tests through
 * kvo_host_state_core. The plugin's one export is get_log_ctm_header_util
 * (include/plugins/host_state_utils.h). */
#ifndef KVO_SIBLINGS_HOST_STATE_H
#define KVO_SIBLINGS_HOST_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "plugins/host_state_utils.h"

/* Results of get_log_ctm_header_util. */
#define HS_OK 0
#define HS_E_ARG (-1)  /* null header */
#define HS_E_SEQ (-2)  /* no sequence number could be reserved durably */

#ifdef _WIN32
extern "C" __declspec(dllexport) int get_log_ctm_header_util(log_ctm_header *header);
#else
extern "C" __attribute__((visibility("default"))) int get_log_ctm_header_util(log_ctm_header *header);
#endif

/* ---- Sequence numbers (hs_seq.cpp) ------------------------------------------
 * Numbers are handed out from blocks reserved on disk: the start of the next
 * block is written (write, fsync, rename, fsync of the directory) before any
 * number of the current block is handed out, so a restart after a crash at any
 * point resumes above every number already used. */
#define HS_SEQ_BLOCK 1024u
#define HS_SEQ_FILE "host_state.seq"
/* 0 and the next number, or HS_E_SEQ when the reservation cannot be written. */
int32_t hs_seq_next(uint64_t *seq);
/* The directory holding the reservation file; "" (default) means
 * <root>/var/data. Also forgets the numbers reserved so far in memory, as a
 * restart of the agent does. */
void hs_seq_set_dir(const char *dir);

/* ---- Host identity (hs_identity.cpp) ----------------------------------------- */
/* The host's identifier as every plugin reads it (host_uuid.h): [host]
 * host_uuid of "@/../config/host_state.ini" when set and acceptable, else
 * /etc/machine-id (then /var/lib/dbus/machine-id) as UUID text, else "".
 * Computed once; hs_identity_reset forgets it (tests). */
const char *hs_host_uuid(void);
void hs_identity_reset(void);
/* Tests: read the machine id from these files instead (null: the system's). */
void hs_identity_set_machine_id_paths(const char *first, const char *second);

/* ---- Addresses (hs_addrs.cpp) ------------------------------------------------- */
typedef struct hs_addr {
    char iface[32];
    char text[64];    /* numeric address */
    int32_t family;   /* AF_INET or AF_INET6 */
} hs_addr;

#define HS_IP_SIZE 64
#define HS_IP_LIST_SIZE 4096
/* The interface of the default route in a /proc/net/route text (the lowest
 * metric among the default routes that are up) into iface; 0, or -1 when
 * there is none. */
int32_t hs_default_iface(const char *route_text, char *iface, size_t size);
/* From the host's usable addresses (loopback and link-local left out by the
 * caller) in order: host_ip, the first IPv4 address of default_iface (else
 * its first IPv6 one, else the first address of all), and ip_list, every
 * address comma separated, IPv4 ones first. */
void hs_pick_addrs(const hs_addr *addrs, int32_t n, const char *default_iface, char *ip,
                   size_t ip_size, char *list, size_t list_size);
/* The same for this host (getifaddrs and /proc/net/route; on Windows
 * GetAdaptersAddresses and the lowest-metric default route of
 * GetIpForwardTable2, interfaces named "if<index>"). */
void hs_host_addrs(char *ip, size_t ip_size, char *list, size_t list_size);
#ifndef _WIN32
/* Tests: read the routes from this file instead (null: /proc/net/route). */
void hs_addrs_set_route_path(const char *path);
#endif

/* "YYYY-MM-DD HH:MM:SS" local time of ms since 1970 UTC into out (32 bytes). */
void hs_format_local_time(int64_t ms, char *out, size_t size);

#endif
