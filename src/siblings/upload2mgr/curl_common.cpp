/* The TLS and transport settings on a curl handle (see curl_common.h). */
#include "curl_common.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int progress_cb(void *ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const upload_tls *t = (const upload_tls *)ctx;
    // A non-zero return makes curl abort the transfer, which is how a stop cuts short a long
    // timeout.
    return (t->stopping && t->stopping()) ? 1 : 0;
}

void upload_tls_apply(CURL *c, const upload_tls *t, struct curl_slist **headers)
{
    // Keeps curl from using signals for its timeouts, which would be unsuited to a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, t->timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, t->connect_timeout_ms);
    if (t->ca_file[0])
        curl_easy_setopt(c, CURLOPT_CAINFO, t->ca_file);
    if (t->client_cert[0])
        curl_easy_setopt(c, CURLOPT_SSLCERT, t->client_cert);
    if (t->client_key[0])
        curl_easy_setopt(c, CURLOPT_SSLKEY, t->client_key);
    if (t->key_password[0])
        curl_easy_setopt(c, CURLOPT_KEYPASSWD, t->key_password);
    /* An empty proxy turns curl's *_proxy environment lookup off as well:
     * the setting alone decides. */
    curl_easy_setopt(c, CURLOPT_PROXY, t->proxy);
    // Curl calls the progress function only while NOPROGRESS is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, (void *)t);
    if (t->auth_header[0])
        *headers = curl_slist_append(*headers, t->auth_header);
}

int32_t upload_curl_result(CURL *c, CURLcode rc, const char *errbuf, char *err, size_t err_size)
{
    if (rc != CURLE_OK) {
        snprintf(err, err_size, "curl: %s", errbuf && errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return -1;
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // A redirect answer counts as a failure as well: 301 gives "HTTP 301" and -1.
    if (code < 200 || code > 299) {
        snprintf(err, err_size, "HTTP %ld", code);
        return -1;
    }
    return 0;
}

size_t upload_answer_header(char *buf, size_t size, size_t n, void *answer)
{
    upload_answer *a = (upload_answer *)answer;
    size_t len = size * n;
    static const char key[] = "retry-after:";
    if (len >= 5 && strncmp(buf, "HTTP/", 5) == 0) {
        a->retry_after[0] = 0; /* a new answer (after a 1xx): its own headers count */
    } else if (len > sizeof key - 1 && strncasecmp(buf, key, sizeof key - 1) == 0) {
        const char *v = buf + sizeof key - 1, *end = buf + len;
        while (v < end && (*v == ' ' || *v == '\t'))
            v++;
        while (end > v && isspace((unsigned char)end[-1]))
            end--;
        size_t vl = (size_t)(end - v);
        if (vl >= sizeof a->retry_after)
            vl = 0; /* longer than any date: not understood */
        memcpy(a->retry_after, v, vl);
        a->retry_after[vl] = 0;
    }
    return len;
}
