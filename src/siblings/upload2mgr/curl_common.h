/* TLS and transport settings shared by the HTTPS sink and the file upload:
 * section [server] of upload.ini. Certificate and host verification are
 * always on; ca_file replaces the system's trust store when set. Secrets
 * (key_password_file, token_file) are read from their files at open and
 * never logged. */
#ifndef KVO_UPLOAD_CURL_COMMON_H
#define KVO_UPLOAD_CURL_COMMON_H

#include <curl/curl.h>

#include "sink.h"

typedef struct upload_tls {
    char ca_file[1024];
    char client_cert[1024];
    char client_key[1024];
    char key_password[512]; /* secret */
    char proxy[1024];
    char auth_header[600];  /* "Authorization: Bearer <token>", secret */
    long timeout_ms;
    long connect_timeout_ms;
    int (*stopping)(void);
} upload_tls;

/* Reads the settings; 0, or -1 with a reason in err (a secret file that
 * cannot be read). */
int32_t upload_tls_load(const upload_sink_env *env, upload_tls *t, char *err, size_t err_size);
/* Applies them to a handle (and the token to *headers). */
void upload_tls_apply(CURL *c, const upload_tls *t, struct curl_slist **headers);
/* Wipes the secrets. */
void upload_tls_clear(upload_tls *t);
/* "HTTP 503", "curl: <text>" ... for a finished transfer; 0 for a 2xx. */
int32_t upload_curl_result(CURL *c, CURLcode rc, const char *errbuf, char *err, size_t err_size);

/* What the answer's headers ask of the client. Collect them with
 * CURLOPT_HEADERFUNCTION upload_answer_header and CURLOPT_HEADERDATA a
 * zeroed upload_answer; only the final answer's headers are kept. */
typedef struct upload_answer {
    char retry_after[128]; /* Retry-After value, "" when none */
} upload_answer;
size_t upload_answer_header(char *buf, size_t size, size_t n, void *answer);
/* The pause a Retry-After value asks for, in ms: delta-seconds, or an
 * HTTP-date taken against now_s (wall clock, seconds since 1970); a date
 * already past is 0. -1 when the value is empty or neither form. */
int64_t upload_retry_after_ms(const char *value, int64_t now_s);

#endif
