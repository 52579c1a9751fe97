/* Keep-alive: one process-wide table of module heartbeats. A thread owns at
 * most one entry (the module it registered); the host lists the table. */
#include "host/obxbase.h"
#include "platform/win32.h"

#include <string.h>

#include <mutex>
#include <vector>

namespace {

struct module_beat {
    uint64_t id; /* never reused, so a stale thread reference is harmless */
    char name[64];
    int32_t timeout_s;
    uint64_t last_ms;
};

std::mutex s_lock;
std::vector<module_beat> s_table;
uint64_t s_next_id = 1;
thread_local uint64_t t_module_id = 0;

module_beat *find_locked(uint64_t id)
{
    for (module_beat &m : s_table)
        if (m.id == id)
            return &m;
    return nullptr;
}

} // namespace

extern "C" int load_keepalive_resource(void) { return 0; }

extern "C" int reg_module(const char *name, int timeout_s)
{
    if (!name || !*name || timeout_s <= 0)
        return -1;
    std::lock_guard<std::mutex> g(s_lock);
    uint64_t now = kvo_uptime_ms();
    module_beat *m = find_locked(t_module_id);
    if (!m) {
        /* A module registering again from a new thread (a restarted worker)
         * takes over its old entry. */
        for (module_beat &e : s_table)
            if (strncmp(e.name, name, sizeof e.name - 1) == 0)
                m = &e;
    }
    if (!m) {
        s_table.push_back(module_beat{});
        m = &s_table.back();
    }
    m->id = s_next_id++;
    snprintf(m->name, sizeof m->name, "%s", name);
    m->timeout_s = timeout_s;
    m->last_ms = now;
    t_module_id = m->id;
    return 0;
}

extern "C" void update_module_time(void *unused)
{
    if (!t_module_id)
        return;
    std::lock_guard<std::mutex> g(s_lock);
    if (module_beat *m = find_locked(t_module_id))
        m->last_ms = kvo_uptime_ms();
}

extern "C" void unload_keepalive_resource(void)
{
    if (!t_module_id)
        return;
    std::lock_guard<std::mutex> g(s_lock);
    for (size_t i = 0; i < s_table.size(); i++) {
        if (s_table[i].id == t_module_id) {
            s_table.erase(s_table.begin() + (long)i);
            break;
        }
    }
    t_module_id = 0;
}

extern "C" int obx_keepalive_list(obx_keepalive_entry *out, int max)
{
    std::lock_guard<std::mutex> g(s_lock);
    uint64_t now = kvo_uptime_ms();
    int i = 0;
    for (const module_beat &m : s_table) {
        if (out && i < max) {
            obx_keepalive_entry *e = &out[i];
            memset(e, 0, sizeof *e);
            memcpy(e->name, m.name, sizeof e->name);
            e->timeout_s = m.timeout_s;
            e->last_ms = m.last_ms;
            uint64_t silent = now > m.last_ms ? now - m.last_ms : 0;
            e->stale = silent > (uint64_t)m.timeout_s * 1000u ? 1 : 0;
        }
        i++;
    }
    return i;
}
