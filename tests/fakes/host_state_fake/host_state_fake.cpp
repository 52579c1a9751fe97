/* Scripted host-state plugin: hands out one fixed header. */
#include "host_state_fake.h"

#include <atomic>
#include <mutex>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex g_lock;
log_ctm_header g_header;
std::string g_uuid = "00000000-0000-0000-0000-000000000000";
std::string g_ip = "127.0.0.2";
std::string g_list = "127.0.0.2";
int32_t g_result;
std::atomic<uint32_t> g_calls;
} // namespace

FAKE_EXPORT int get_log_ctm_header_util(log_ctm_header *header)
{
    // Counted before the scripted result is looked at, so calls that are answered with a failure
    // are included.
    g_calls++;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_result != 0)
        return g_result;
    *header = g_header;
    // The struct copy brought along the pointers once given to hs_fake_set, whose texts may be
    // gone by now, so all three are redirected to the fake's own strings. They hold until the next
    // hs_fake_set.
    header->host_uuid = g_uuid.c_str();
    header->host_ip = g_ip.c_str();
    header->ip_list = g_list.c_str();
    return 0;
}

FAKE_EXPORT void hs_fake_set(const log_ctm_header *header, int32_t result)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_header = *header;
    // A std::string must not be assigned from a null pointer, so a null text is replaced first.
    g_uuid = header->host_uuid != nullptr ? header->host_uuid : "";
    g_ip = header->host_ip != nullptr ? header->host_ip : "";
    g_list = header->ip_list != nullptr ? header->ip_list : "";
    g_result = result;
}

FAKE_EXPORT uint32_t hs_fake_calls(void) { return g_calls.load(); }
