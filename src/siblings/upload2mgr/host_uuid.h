/* This host's identifier for the upload plugins, the same as the host-state
 * plugin puts into every envelope: [host] host_uuid of config/host_state.ini
 * when set (any text), else /etc/machine-id (32 hex digits) written as
 * 8-4-4-4-12 lowercase, else "00000000-0000-0000-0000-000000000000". */
#ifndef KVO_UPLOAD_HOST_UUID_H
#define KVO_UPLOAD_HOST_UUID_H

#include <stddef.h>

#include "host/obxbase.h"

#define UPLOAD_UUID_TEXT 256

/* host_state_ini: that file's path, or null for <root>/config/host_state.ini;
 * machine_id_path: null for /etc/machine-id. */
void upload_host_uuid(const char *host_state_ini, const char *machine_id_path,
                      char out[UPLOAD_UUID_TEXT]);
/* The 36-character form of a 32-hex-digit id; -1 when text is not one. */
int upload_format_uuid(const char *text, char out[UPLOAD_UUID_TEXT]);

#endif
