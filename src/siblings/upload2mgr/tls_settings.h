/* TLS and transport settings shared by the HTTPS sinks and the file upload:
 * section [server] of upload.ini. Certificate and host verification are
 * always on; ca_file replaces the system's trust store when set. Secrets
 * (key_password_file, token_file) are read from their files at open and
 * never logged. The same on every system; curl_common.h applies them to a
 * curl handle, sink_https_win.cpp to a WinHTTP request. */
#ifndef KVO_UPLOAD_TLS_SETTINGS_H
#define KVO_UPLOAD_TLS_SETTINGS_H

#include <stdint.h>

#include <string>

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
/* Wipes the secrets. */
void upload_tls_clear(upload_tls *t);

/* The pause a Retry-After value asks for, in ms: delta-seconds, or an
 * HTTP-date taken against now_s (wall clock, seconds since 1970); a date
 * already past is 0. -1 when the value is empty or neither form. */
int64_t upload_retry_after_ms(const char *value, int64_t now_s);

/* What the HTTPS sinks post: the batch as JSON Lines, each envelope and a
 * newline, into body (replaced). */
void upload_ndjson_body(const upload_record *recs, uint32_t n, std::string *body);

/* The pause before the next batch that an answer with status code and a
 * Retry-After value (may be empty) asks for, taken against the platform's
 * wall clock: only a 429 or 503 asks; 0 for none. */
uint32_t upload_answer_pause_ms(long code, const char *retry_after);

#endif
