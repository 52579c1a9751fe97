/* HTTPS sink: each batch is one POST of the envelopes as JSON Lines
 * (Content-Type: application/x-ndjson) to [server] url; any 2xx answer
 * acknowledges the whole batch, anything else none of it. One handle is kept
 * so the connection is reused between batches.
 *
 * What the answer asks for is passed on to the sender: a 413 (the batch is
 * too large for the server) as UPLOAD_SEND_TOO_LARGE, so that the batch is
 * split; the Retry-After of a 429 or 503 (seconds or an HTTP-date, taken
 * against the platform's wall clock) as the pause before the next batch. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "curl_common.h"
#include "platform/win32.h"
#include "sink.h"

namespace {

struct https_sink {
    CURL *curl;
    upload_tls tls;
    char url[2048];
    std::string body;
    uint32_t retry_after_ms; /* asked by the last answer, 0 for none */
};

// Claims the whole answer as consumed; a smaller count would make libcurl abort the transfer.
size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

int32_t https_open(const upload_sink_env *env, void **state, char *err, size_t err_size)
{
    https_sink *h = new https_sink();
    snprintf(h->url, sizeof h->url, "%s", upload_setting(env->ini, "server", "url", ""));
    if (upload_tls_load(env, &h->tls, err, err_size) != 0) {
        upload_tls_clear(&h->tls);
        delete h;
        return -1;
    }
    h->curl = curl_easy_init();
    if (!h->curl) {
        snprintf(err, err_size, "curl_easy_init failed");
        delete h;
        return -1;
    }
    *state = h;
    return 0;
}

int32_t https_send(void *state, const upload_record *recs, uint32_t n, uint8_t *acked, char *err,
                   size_t err_size)
{
    https_sink *h = (https_sink *)state;
    upload_ndjson_body(recs, n, &h->body);
    CURL *c = h->curl;
    curl_easy_reset(c);
    struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
    headers = curl_slist_append(headers, "Expect:");
    upload_tls_apply(c, &h->tls, &headers);
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, h->url);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, h->body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)h->body.size());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    upload_answer answer = {};
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, upload_answer_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    h->retry_after_ms = 0;
    CURLcode rc = curl_easy_perform(c);
    int32_t r = upload_curl_result(c, rc, errbuf, err, err_size);
    curl_slist_free_all(headers);
    if (r == 0) {
        memset(acked, 1, n);
        return 0;
    }
    long code = 0;
    if (rc == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code == 413)
        return UPLOAD_SEND_TOO_LARGE;
    h->retry_after_ms = upload_answer_pause_ms(code, answer.retry_after);
    return r;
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
    curl_easy_cleanup(h->curl);
    upload_tls_clear(&h->tls);
    delete h;
}

} // namespace

extern const upload_sink_ops upload_sink_https = {"https", https_open, https_send, https_close,
                                                  https_retry_after, nullptr};
