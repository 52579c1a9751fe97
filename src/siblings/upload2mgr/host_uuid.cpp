/* Host identifier (see host_uuid.h). */
#include "host_uuid.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#endif

int32_t host_uuid_format_machine_id(const char *text, char out[HOST_UUID_TEXT])
{
    char hex[33];
    int n = 0;
    const char *p = text;
    while (isspace((unsigned char)*p))
        p++;
    for (; *p && !isspace((unsigned char)*p); p++) {
        if (*p == '-')
            continue;
        if (!isxdigit((unsigned char)*p) || n == 32)
            return -1;
        hex[n++] = (char)tolower((unsigned char)*p);
    }
    while (isspace((unsigned char)*p))
        p++;
    if (n != 32 || *p != '\0')
        return -1;
    snprintf(out, HOST_UUID_TEXT, "%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8, hex + 12, hex + 16,
             hex + 20);
    return 0;
}

int32_t host_uuid_check(const char *value, char *why, size_t why_size)
{
    size_t n = strlen(value);
    if (n > HOST_UUID_MAX) {
        snprintf(why, why_size, "%zu bytes, above the limit of %d", n, HOST_UUID_MAX);
        return -1;
    }
    if (!obx_utf8_is_valid(value)) {
        snprintf(why, why_size, "not valid UTF-8");
        return -1;
    }
    return 0;
}

/* A machine id file's first line, at most 127 bytes of it. */
static int32_t machine_id_of(const char *path, char out[HOST_UUID_TEXT])
{
    char line[128] = "";
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    if (!fgets(line, sizeof line, f))
        line[0] = '\0';
    fclose(f);
    return host_uuid_format_machine_id(line, out);
}

#ifdef _WIN32
/* Windows keeps the machine id as MachineGuid under
 * HKLM\SOFTWARE\Microsoft\Cryptography, in the 64-bit view. */
static int32_t machine_guid_of_registry(char out[HOST_UUID_TEXT])
{
    char text[128] = "";
    DWORD size = sizeof text - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, text, &size) != ERROR_SUCCESS)
        return -1;
    return host_uuid_format_machine_id(text, out);
}
#endif

int32_t host_uuid_read(const host_uuid_sources *src, char out[HOST_UUID_TEXT])
{
    static const host_uuid_sources k_none = {};
    if (!src)
        src = &k_none;
    const char *who = src->who ? src->who : "host_uuid";
    out[0] = '\0';
    char path[1024] = "";
    if (src->ini_path)
        snprintf(path, sizeof path, "%s", src->ini_path);
    else if (obx_get_root() != nullptr)
        snprintf(path, sizeof path, "%s/config/host_state.ini", obx_get_root());
    ini_file *ini = path[0] ? ini_file_load(path) : nullptr;
    const char *set = ini ? ini_file_get(ini, "host", "host_uuid") : nullptr;
    if (set && set[0]) {
        char why[128];
        if (host_uuid_check(set, why, sizeof why) == 0) {
            snprintf(out, HOST_UUID_TEXT, "%s", set);
            ini_file_free(ini);
            return 0;
        }
        OBX_LOG(OBX_LOG_ERROR, "%s: [host] host_uuid of %s refused (%s); the machine id is used",
                who, path, why);
    }
    ini_file_free(ini);
#ifdef _WIN32
    if (!src->machine_id[0] && !src->machine_id[1] && machine_guid_of_registry(out) == 0)
        return 0;
#endif
    const char *ids[2] = {src->machine_id[0] ? src->machine_id[0] : "/etc/machine-id",
                          src->machine_id[1] ? src->machine_id[1] : "/var/lib/dbus/machine-id"};
    for (const char *id : ids)
        if (machine_id_of(id, out) == 0)
            return 0;
    out[0] = '\0';
    OBX_LOG(OBX_LOG_ERROR, "%s: no machine id and no host_uuid setting", who);
    return -1;
}
