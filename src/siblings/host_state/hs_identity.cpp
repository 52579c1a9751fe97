/* The host identifier, read once per run through the one reader every plugin
 * uses (host_uuid.h): the dump messages then carry what the envelopes carry. */
#include <mutex>
#include <string>

#include "host/obxbase.h"
#include "host_state.h"
#include "host_uuid.h"

namespace {

std::mutex g_id_lock;
bool g_known;
char g_uuid[HOST_UUID_TEXT];
std::string g_machine_id_paths[2]; /* "": the reader's defaults */

void compute_locked()
{
    host_uuid_sources src = {};
    src.who = "host_state";
    for (int i = 0; i < 2; i++)
        src.machine_id[i] = g_machine_id_paths[i].empty() ? nullptr : g_machine_id_paths[i].c_str();
    host_uuid_read(&src, g_uuid);
}

} // namespace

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
    g_machine_id_paths[0] = first != nullptr ? first : "";
    g_machine_id_paths[1] = second != nullptr ? second : "";
    g_known = false;
}
