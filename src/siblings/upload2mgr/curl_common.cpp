/* TLS and transport settings (see curl_common.h). */
#include "curl_common.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void copy_setting(ini_file *ini, const char *key, char *out, size_t size)
{
    snprintf(out, size, "%s", upload_setting(ini, "server", key, ""));
}

int32_t upload_tls_load(const upload_sink_env *env, upload_tls *t, char *err, size_t err_size)
{
    memset(t, 0, sizeof *t);
    ini_file *ini = env->ini;
    copy_setting(ini, "ca_file", t->ca_file, sizeof t->ca_file);
    copy_setting(ini, "client_cert", t->client_cert, sizeof t->client_cert);
    copy_setting(ini, "client_key", t->client_key, sizeof t->client_key);
    copy_setting(ini, "proxy", t->proxy, sizeof t->proxy);
    t->timeout_ms = (long)upload_setting_number(ini, "server", "timeout_ms");
    t->connect_timeout_ms =
        (long)upload_setting_number(ini, "server", "connect_timeout_ms");
    t->stopping = env->stopping;
    const char *kp = upload_setting(ini, "server", "key_password_file", nullptr);
    if (kp && upload_read_secret_file(kp, t->key_password, sizeof t->key_password, err,
                                      err_size) != 0)
        return -1;
    const char *tk = upload_setting(ini, "server", "token_file", nullptr);
    if (tk) {
        char token[512];
        if (upload_read_secret_file(tk, token, sizeof token, err, err_size) != 0)
            return -1;
        snprintf(t->auth_header, sizeof t->auth_header, "Authorization: Bearer %s", token);
        memset(token, 0, sizeof token);
    }
    return 0;
}

static int progress_cb(void *ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const upload_tls *t = (const upload_tls *)ctx;
    return (t->stopping && t->stopping()) ? 1 : 0;
}

void upload_tls_apply(CURL *c, const upload_tls *t, struct curl_slist **headers)
{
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
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, (void *)t);
    if (t->auth_header[0])
        *headers = curl_slist_append(*headers, t->auth_header);
}

void upload_tls_clear(upload_tls *t)
{
    volatile char *p = (volatile char *)t;
    for (size_t i = 0; i < sizeof *t; i++)
        p[i] = 0;
}

int32_t upload_curl_result(CURL *c, CURLcode rc, const char *errbuf, char *err, size_t err_size)
{
    if (rc != CURLE_OK) {
        snprintf(err, err_size, "curl: %s", errbuf && errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return -1;
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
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

int64_t upload_retry_after_ms(const char *value, int64_t now_s)
{
    if (!value || !value[0])
        return -1;
    if (isdigit((unsigned char)value[0])) {
        uint64_t secs = 0;
        const char *p = value;
        for (; isdigit((unsigned char)*p); p++)
            if (secs < 100000000ull) /* past three years: the caller caps it anyway */
                secs = secs * 10 + (uint64_t)(*p - '0');
        return *p ? -1 : (int64_t)secs * 1000;
    }
    /* curl_getdate reads the three HTTP-date forms (IMF-fixdate, RFC 850,
     * asctime). */
    time_t t = curl_getdate(value, nullptr);
    if (t == (time_t)-1)
        return -1;
    return (int64_t)t > now_s ? ((int64_t)t - now_s) * 1000 : 0;
}
