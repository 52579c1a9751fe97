/* This host's identifier, the one reader every plugin uses (the host-state
 * plugin for the envelopes' "host_uuid", the upload plugin for the Kafka key,
 * the file-upload plugin for the dump messages), so that every message
 * carries the same text. In this order:
 *   1. [host] host_uuid of config/host_state.ini, when set: taken as written
 *      if it is valid UTF-8 of at most HOST_UUID_MAX bytes. A longer value or
 *      one that is not valid UTF-8 is refused, logged as an error naming the
 *      setting, and the machine id is used instead (as for no value);
 *   2. the first machine id file holding an id (default /etc/machine-id,
 *      then /var/lib/dbus/machine-id): 32 hex digits written as 8-4-4-4-12
 *      lowercase; on Windows, when no file is named, the registry's
 *      MachineGuid first, in the same form;
 *   3. "", logged as an error.
 * HOST_UUID_MAX is the field every consumer holds: the envelope's header
 * text, the dump message's field and the Kafka message key are all
 * HOST_UUID_TEXT bytes. */
#ifndef KVO_UPLOAD_HOST_UUID_H
#define KVO_UPLOAD_HOST_UUID_H

#include <stddef.h>
#include <stdint.h>

#include "host/obxbase.h"

#define HOST_UUID_MAX 255
#define HOST_UUID_TEXT (HOST_UUID_MAX + 1)
#define UPLOAD_UUID_TEXT HOST_UUID_TEXT

/* Where the identifier is read from; a null member takes the default. */
typedef struct host_uuid_sources {
    const char *ini_path;         /* default <root>/config/host_state.ini */
    const char *machine_id[2];    /* default /etc/machine-id, /var/lib/dbus/machine-id */
    const char *who;              /* the reading plugin, first word of its log lines */
} host_uuid_sources;

/* The identifier into out; 0, or -1 when there is none (out is then ""). */
int32_t host_uuid_read(const host_uuid_sources *src, char out[HOST_UUID_TEXT]);
/* Whether a configured value is taken: 0, or -1 with the reason in why. */
int32_t host_uuid_check(const char *value, char *why, size_t why_size);
/* The 36-character form of a machine id: 32 hex digits, dashes between them
 * and blanks around them allowed; 0, or -1 when text is not one. */
int32_t host_uuid_format_machine_id(const char *text, char out[HOST_UUID_TEXT]);

#endif
