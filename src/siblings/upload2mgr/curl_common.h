/* The TLS and transport settings (tls_settings.h) on a curl handle, and
 * what a finished transfer's answer says. */
#ifndef KVO_UPLOAD_CURL_COMMON_H
#define KVO_UPLOAD_CURL_COMMON_H

#include <curl/curl.h>

#include "sink.h"
#include "tls_settings.h"

/* Applies them to a handle (and the token to *headers). */
void upload_tls_apply(CURL *c, const upload_tls *t, struct curl_slist **headers);
/* "HTTP 503", "curl: <text>" ... for a finished transfer; 0 for a 2xx. */
int32_t upload_curl_result(CURL *c, CURLcode rc, const char *errbuf, char *err, size_t err_size);

/* What the answer's headers ask of the client. Collect them with
 * CURLOPT_HEADERFUNCTION upload_answer_header and CURLOPT_HEADERDATA a
 * zeroed upload_answer; only the final answer's headers are kept. */
typedef struct upload_answer {
    char retry_after[128]; /* Retry-After value, "" when none */
} upload_answer;
size_t upload_answer_header(char *buf, size_t size, size_t n, void *answer);

#endif
