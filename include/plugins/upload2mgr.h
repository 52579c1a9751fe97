/* The upload plugin kvo_upload2mgr.2.so as the memory scanner sees it: the
 * one call that hands a message to the management server's path.
 *
 * "_upload2mgr"(kind, text, len, flag): the memory scanner passes kind
 * UPLOAD2MGR_KIND_EVENT, the envelope text, its length in bytes without the
 * terminator, and flag UPLOAD2MGR_FLAG_DURABLE. The text is only read during
 * the call; by the time the call returns it is stored durably (the plugin's
 * spool) or refused. Negative on failure; 0 or positive when taken. */
#ifndef KVO_PLUGINS_UPLOAD2MGR_H
#define KVO_PLUGINS_UPLOAD2MGR_H

#include <stdint.h>

#define UPLOAD2MGR_MODULE "kvo_upload2mgr.2.dll"
#define UPLOAD2MGR_SYMBOL "_upload2mgr"

#define UPLOAD2MGR_KIND_EVENT 6
#define UPLOAD2MGR_FLAG_DURABLE 1

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*upload2mgr_fn)(int kind, const char *text, uint32_t len, int flag);

#ifdef __cplusplus
}
#endif

#endif
