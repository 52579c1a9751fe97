/* Scripted capture plugin: every _get_process_info call goes to the handler
 * the test installed. */
#include "cap_process_fake.h"

#include <atomic>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

static cap_fake_handler_fn s_handler;
static void *s_ctx;
static std::atomic<uint32_t> s_calls;

FAKE_EXPORT int32_t _get_process_info(uint32_t pid, process_info *info)
{
    // Counted before the checks, so a call with a null info or without an installed handler still
    // shows in cap_fake_calls.
    s_calls++;
    if (info == nullptr)
        return CAP_PROC_E_ARG;
    if (s_handler == nullptr)
        return CAP_PROC_E_EXITED;
    return s_handler(pid, info, s_ctx);
}

FAKE_EXPORT void cap_fake_set_handler(cap_fake_handler_fn fn, void *ctx)
{
    s_handler = fn;
    s_ctx = ctx;
}

FAKE_EXPORT uint32_t cap_fake_calls(void) { return s_calls.load(); }

// Clears the counter alone; the handler and its ctx stay in place until cap_fake_set_handler
// replaces them.
FAKE_EXPORT void cap_fake_reset(void) { s_calls = 0; }
