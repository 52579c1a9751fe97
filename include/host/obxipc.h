/* libobxipc: answers to IPC requests and the status report. */
#ifndef KVO_HOST_OBXIPC_H
#define KVO_HOST_OBXIPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Answers the request identified by the three routing values with a status
 * (0 success, 1 failure) and a text. Sent at once (before the handler goes
 * on), so the requester is answered before long work; never waits for the
 * client: what its socket cannot take yet waits in the connection's buffer.
 * 0 on success, -1 when the request is unknown, already answered, or its
 * peer has gone or stopped reading its answers. */
int obx_ipc_response(void *a, void *b, uint32_t c, int status, const char *text,
                     uint32_t len);

/* Appends "<title>" then "<body>" formatted with the base library's formatter
 * (arguments taken in turn: the title's first, then the body's) to the status
 * output of the status query being handled on this thread. -1 when no status
 * query is under way. */
int status_output(const char *module, const char *title_fmt, const char *body_fmt,
                  ...);

#ifdef __cplusplus
}
#endif

#endif
