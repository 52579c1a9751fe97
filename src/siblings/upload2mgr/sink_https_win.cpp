/* HTTPS sink on Windows, on the WinHTTP client (winhttp_client.h): the same
 * contract as the curl sink (sink_https.cpp). Each batch is one POST of the
 * envelopes as JSON Lines (Content-Type: application/x-ndjson) to [server]
 * url; a 2xx acknowledges the whole batch, anything else none of it; a 413
 * is UPLOAD_SEND_TOO_LARGE and the Retry-After of a 429 or 503 the pause
 * before the next batch. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "sink.h"
#include "tls_settings.h"
#include "winhttp_client.h"

namespace {

struct https_sink {
    upload_winhttp *client;
    std::string body;
    uint32_t retry_after_ms; /* asked by the last answer, 0 for none */
};

int32_t https_open(const upload_sink_env *env, void **state, char *err, size_t err_size)
{
    upload_winhttp *c = upload_winhttp_open(env, "url", err, err_size);
    if (!c)
        return -1;
    https_sink *h = new https_sink();
    h->client = c;
    *state = h;
    return 0;
}

int32_t https_send(void *state, const upload_record *recs, uint32_t n, uint8_t *acked, char *err,
                   size_t err_size)
{
    https_sink *h = (https_sink *)state;
    upload_ndjson_body(recs, n, &h->body);
    h->retry_after_ms = 0;
    long code = 0;
    char retry_after[128];
    if (upload_winhttp_post(h->client, "application/x-ndjson", h->body, &code, retry_after, err,
                            err_size) != 0)
        return -1;
    if (code >= 200 && code <= 299) {
        memset(acked, 1, n);
        return 0;
    }
    snprintf(err, err_size, "HTTP %ld", code);
    if (code == 413)
        return UPLOAD_SEND_TOO_LARGE;
    h->retry_after_ms = upload_answer_pause_ms(code, retry_after);
    return -1;
}

uint32_t https_retry_after(void *state)
{
    return state ? ((https_sink *)state)->retry_after_ms : 0;
}

void https_close(void *state)
{
    https_sink *h = (https_sink *)state;
    if (!h)
        return;
    upload_winhttp_close(h->client);
    delete h;
}

} // namespace

extern const upload_sink_ops upload_sink_https = {"https", https_open, https_send, https_close,
                                                  https_retry_after, nullptr};
