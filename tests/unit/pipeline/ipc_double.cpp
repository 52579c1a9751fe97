/*
 * Keeps replies and status calls in two global vectors that grow until a test clears them, and
 * returns 0 to the caller.
 */
#include "ipc_double.h"

#include <stdarg.h>

#include "host/obxbase.h"
#include "host/obxipc.h"

std::vector<ipc_reply> g_replies;
std::vector<status_call> g_status_calls;

extern "C" int obx_ipc_response(void *a, void *b, uint32_t c, int status, const char *text,
                                uint32_t len)
{
    // Copies exactly len bytes, so text needs no terminator.
    g_replies.push_back({a, b, c, status, std::string(text, len), len});
    return 0;
}

extern "C" int status_output(const char *module, const char *title_fmt, const char *body_fmt,
                             ...)
{
    va_list ap;
    va_start(ap, body_fmt);
    char title[256], body[1024];
    obx_vformat(title, sizeof title, title_fmt, &ap);
    // Shares one argument list with the title, which must be formatted first.
    obx_vformat(body, sizeof body, body_fmt, &ap);
    va_end(ap);
    g_status_calls.push_back({module, std::string(title) + body});
    return 0;
}
