/* The host identifier: a setting, or the machine id as UUID text. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "host/obxbase.h"
#include "host_state.h"

// Works out one identifier for the host and keeps it for later calls. hs_host_uuid calls
// compute_locked on first use, which tries the configured value and then the machine id files in
// order, converting with hs_uuid_from_machine_id. The cached text, the known flag and the paths
// are all guarded by g_id_lock. Resetting or changing the paths only clears the flag, so the next
// hs_host_uuid call computes anew.
#define HS_CONFIG_TEMPLATE "@/../config/host_state.ini"
#define HS_PATH_SIZE 1024

namespace {

std::mutex g_id_lock;
bool g_known;
char g_uuid[HS_UUID_SIZE + 220]; /* a configured identifier may be longer */
std::string g_machine_id_paths[2] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

bool read_small_file(const std::string &path, char *buf, size_t size)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = '\0';
    return true;
}

// The caller must hold g_id_lock. g_uuid is emptied first, so it stays "" when no source gives an
// identifier.
void compute_locked()
{
    g_uuid[0] = '\0';
    char ini_path[HS_PATH_SIZE];
    if (dirutils_path_transform(HS_CONFIG_TEMPLATE, ini_path, (int)sizeof ini_path) == 0) {
        ini_file *ini = ini_file_load(ini_path);
        const char *value = ini != nullptr ? ini_file_get(ini, "host", "host_uuid") : nullptr;
        // A value of 257 characters or more does not fit and is passed over, not cut; the machine
        // id is used instead.
        if (value != nullptr && value[0] != '\0' && strlen(value) < sizeof g_uuid) {
            strcpy(g_uuid, value);
            ini_file_free(ini);
            return;
        }
        ini_file_free(ini);
    }
    for (const std::string &path : g_machine_id_paths) {
        char text[128];
        // A file that is missing or holds no valid id leads on to the next path.
        if (read_small_file(path, text, sizeof text) && hs_uuid_from_machine_id(text, g_uuid) == 0)
            return;
    }
    OBX_LOG(OBX_LOG_ERROR, "host_state: no machine id and no host_uuid setting");
}

} // namespace

int32_t hs_uuid_from_machine_id(const char *text, char *out)
{
    const char *p = text;
    while (isspace((unsigned char)*p))
        p++;
    char hex[33];
    // A shorter text stops here at its NUL, which is no hex digit, so nothing past its end is
    // read.
    for (int i = 0; i < 32; i++) {
        if (!isxdigit((unsigned char)p[i]))
            return -1;
        hex[i] = (char)tolower((unsigned char)p[i]);
    }
    hex[32] = '\0';
    // Lets a final newline pass but refuses a 33rd digit.
    for (const char *q = p + 32; *q != '\0'; q++)
        if (!isspace((unsigned char)*q))
            return -1;
    // 8 + 4 + 4 + 4 + 12 digits, 4 dashes and the NUL make exactly HS_UUID_SIZE, 37.
    snprintf(out, HS_UUID_SIZE, "%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8, hex + 12, hex + 16,
             hex + 20);
    return 0;
}

const char *hs_host_uuid(void)
{
    std::lock_guard<std::mutex> guard(g_id_lock);
    if (!g_known) {
        compute_locked();
        // Set even when nothing was found, so an empty result is also kept until a reset.
        g_known = true;
    }
    return g_uuid;
}

void hs_identity_reset(void)
{
    std::lock_guard<std::mutex> guard(g_id_lock);
    g_known = false;
}

void hs_identity_set_machine_id_paths(const char *first, const char *second)
{
    std::lock_guard<std::mutex> guard(g_id_lock);
    g_machine_id_paths[0] = first != nullptr ? first : "/etc/machine-id";
    g_machine_id_paths[1] = second != nullptr ? second : "/var/lib/dbus/machine-id";
    g_known = false;
}
