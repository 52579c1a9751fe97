/* Host UUID (see host_uuid.h). */
#include "host_uuid.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "sink.h"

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
    snprintf(out, UPLOAD_UUID_TEXT, "%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8, hex + 12, hex + 16,
             hex + 20);
    return 0;
}

void upload_host_uuid(ini_file *ini, const char *machine_id_path, char out[UPLOAD_UUID_TEXT])
{
    const char *set = upload_setting(ini, "host", "uuid", nullptr);
    if (set && upload_format_uuid(set, out) == 0)
        return;
    char line[128] = "";
    FILE *f = fopen(machine_id_path ? machine_id_path : "/etc/machine-id", "re");
    if (f) {
        if (!fgets(line, sizeof line, f))
            line[0] = '\0';
        fclose(f);
    }
    if (upload_format_uuid(line, out) != 0)
        snprintf(out, UPLOAD_UUID_TEXT, "00000000-0000-0000-0000-000000000000");
}
