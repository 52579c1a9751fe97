/* This host's UUID text for the upload plugins: [host] uuid of upload.ini
 * when set, else /etc/machine-id (32 hex digits) written as
 * 8-4-4-4-12 lowercase, else "00000000-0000-0000-0000-000000000000". */
#ifndef KVO_UPLOAD_HOST_UUID_H
#define KVO_UPLOAD_HOST_UUID_H

#include <stddef.h>

#include "host/obxbase.h"

#define UPLOAD_UUID_TEXT 37

void upload_host_uuid(ini_file *ini, const char *machine_id_path, char out[UPLOAD_UUID_TEXT]);
/* The 36-character form of a 32-hex-digit id; -1 when text is not one. */
int upload_format_uuid(const char *text, char out[UPLOAD_UUID_TEXT]);

#endif
