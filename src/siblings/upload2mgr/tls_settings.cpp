/* TLS and transport settings (see tls_settings.h). */
#include "tls_settings.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#else
#include <curl/curl.h>
#endif

#include "platform/win32.h"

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

void upload_tls_clear(upload_tls *t)
{
    volatile char *p = (volatile char *)t;
    for (size_t i = 0; i < sizeof *t; i++)
        p[i] = 0;
}

/* An HTTP-date (IMF-fixdate, RFC 850 or asctime) as seconds since 1970;
 * -1 when it is none of them. */
static int64_t http_date_seconds(const char *value)
{
#ifdef _WIN32
    wchar_t w[128];
    if (MultiByteToWideChar(CP_ACP, 0, value, -1, w, 128) == 0)
        return -1;
    SYSTEMTIME st;
    FILETIME ft;
    if (!WinHttpTimeToSystemTime(w, &st) || !SystemTimeToFileTime(&st, &ft))
        return -1;
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return (int64_t)(t / 10000000ull) - 11644473600ll;
#else
    time_t t = curl_getdate(value, nullptr);
    return t == (time_t)-1 ? -1 : (int64_t)t;
#endif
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
    int64_t t = http_date_seconds(value);
    if (t < 0)
        return -1;
    return (int64_t)t > now_s ? ((int64_t)t - now_s) * 1000 : 0;
}

void upload_ndjson_body(const upload_record *recs, uint32_t n, std::string *body)
{
    body->clear();
    for (uint32_t i = 0; i < n; i++) {
        body->append(recs[i].text, recs[i].len);
        body->push_back('\n');
    }
}

uint32_t upload_answer_pause_ms(long code, const char *retry_after)
{
    if (code != 429 && code != 503)
        return 0;
    int64_t ms = upload_retry_after_ms(retry_after, kvo_wall_time());
    if (ms <= 0)
        return 0;
    return ms > 0xffffffffll ? 0xffffffffu : (uint32_t)ms;
}
