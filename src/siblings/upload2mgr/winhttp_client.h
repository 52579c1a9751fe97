/* A WinHTTP client for the HTTPS sinks on Windows (the envelopes' sink and
 * the file upload's): one session and connection to the URL of a setting,
 * kept between posts.
 *
 * The server's certificate and name are checked by WinHTTP against the
 * machine's trust store, over TLS 1.2 or 1.3 only; nothing is ignored.
 * WinHTTP takes no CA file and no client key file: a ca_file, client_cert
 * or client_key setting is refused at open (what waits in the spool keeps
 * waiting) rather than sending with a weaker check than the setting asks
 * for. The proxy is the setting alone, as with curl: none when it is
 * empty. The bearer token (token_file) goes with every post and is never
 * put into an error text. */
#ifndef KVO_UPLOAD_WINHTTP_CLIENT_H
#define KVO_UPLOAD_WINHTTP_CLIENT_H

#include <stdint.h>

#include <string>

#include "sink.h"

typedef struct upload_winhttp upload_winhttp;

/* A client for the URL of [server] url_key; null with a reason in err. */
upload_winhttp *upload_winhttp_open(const upload_sink_env *env, const char *url_key, char *err,
                                    size_t err_size);
void upload_winhttp_close(upload_winhttp *c); /* accepts null */

/* POSTs body with the Content-Type given. 0 with the answer's status and
 * its Retry-After value ("" when none), or -1 with a reason in err when no
 * answer came. */
int32_t upload_winhttp_post(upload_winhttp *c, const char *content_type, const std::string &body,
                            long *status, char retry_after[128], char *err, size_t err_size);

#endif
