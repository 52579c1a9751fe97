/* Recording upload plugin: keeps every envelope it was handed. */
#include "upload2mgr_fake.h"

#include <mutex>
#include <string>
#include <vector>

#include "plugins/upload2mgr.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
struct kept {
    int32_t kind;
    int32_t flag;
    uint32_t len;
    std::string text;
};
std::mutex g_lock;
std::vector<kept> g_calls;
int32_t g_result;
} // namespace

FAKE_EXPORT int _upload2mgr(int kind, const char *text, uint32_t len, int flag)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // The text is built from its length, so it needs no terminator and keeps inner NUL bytes. With
    // a null text the kept copy is empty while len is still recorded as passed.
    g_calls.push_back({kind, flag, len, text != nullptr ? std::string(text, len) : std::string()});
    return g_result;
}

FAKE_EXPORT uint32_t upload_fake_count(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return (uint32_t)g_calls.size();
}

FAKE_EXPORT int32_t upload_fake_get(uint32_t i, upload_fake_call *out)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (out == nullptr || i >= g_calls.size())
        return -1;
    out->kind = g_calls[i].kind;
    out->flag = g_calls[i].flag;
    out->len = g_calls[i].len;
    // Points into the kept entry. It holds until upload_fake_reset or the next _upload2mgr call,
    // since a growing vector moves its entries and short strings store their characters inside
    // themselves.
    out->text = g_calls[i].text.c_str();
    return 0;
}

FAKE_EXPORT void upload_fake_set_result(int32_t result)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_result = result;
}

FAKE_EXPORT void upload_fake_reset(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.clear();
    g_result = 0;
}
