/* Host UUID (see host_uuid.h). */
#include "host_uuid.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "sink.h"

// Finds the text that identifies this host, trying the configured value, then the machine id, then
// an all-zero UUID, so the caller gets a string in every case. Only the machine id passes through
// upload_format_uuid, which skips dashes, lowers the case and stops at the line end.
int upload_format_uuid(const char *text, char out[UPLOAD_UUID_TEXT])
{
    char hex[33];
    int n = 0;
    for (const char *p = text; *p && *p != '\n' && *p != '\r'; p++) {
        if (*p == '-')
            continue;
        if (!isxdigit((unsigned char)*p) || n == 32)
            return -1;
        hex[n++] = (char)tolower((unsigned char)*p);
    }
    if (n != 32)
        return -1;
    // hex has no terminator; the precisions bound each read, the last one taking hex[20] to
    // hex[31].
    snprintf(out, UPLOAD_UUID_TEXT, "%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8, hex + 12, hex + 16,
             hex + 20);
    return 0;
}

void upload_host_uuid(const char *host_state_ini, const char *machine_id_path,
                      char out[UPLOAD_UUID_TEXT])
{
    /* One setting for the host's identity: the host-state plugin's, so the
     * dump messages and the Kafka key carry what the envelopes carry. */
    char path[1024] = "";
    if (host_state_ini != nullptr)
        snprintf(path, sizeof path, "%s", host_state_ini);
    else if (obx_get_root() != nullptr)
        snprintf(path, sizeof path, "%s/config/host_state.ini", obx_get_root());
    ini_file *ini = path[0] != '\0' ? ini_file_open(path, nullptr, 0) : nullptr;
    const char *set = ini != nullptr ? ini_file_get(ini, "host", "host_uuid") : nullptr;
    // A configured text of 256 characters or more is passed over, not cut, and the machine id is
    // used.
    if (set != nullptr && set[0] != '\0' && strlen(set) < UPLOAD_UUID_TEXT) {
        snprintf(out, UPLOAD_UUID_TEXT, "%s", set);
        ini_file_free(ini);
        return;
    }
    ini_file_free(ini);
    char line[128] = "";
    FILE *f = fopen(machine_id_path ? machine_id_path : "/etc/machine-id", "re");
    if (f) {
        if (!fgets(line, sizeof line, f))
            line[0] = '\0';
        fclose(f);
    }
    // A file that could not be opened or read left line empty, which fails here for having no
    // digits.
    if (upload_format_uuid(line, out) != 0)
        snprintf(out, UPLOAD_UUID_TEXT, "00000000-0000-0000-0000-000000000000");
}
