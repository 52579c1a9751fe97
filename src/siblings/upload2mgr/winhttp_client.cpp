/* The WinHTTP client of the HTTPS sinks on Windows (see winhttp_client.h). */
#include <windows.h>
#include <winhttp.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "tls_settings.h"
#include "winhttp_client.h"

struct upload_winhttp {
    upload_tls tls;
    HINTERNET session;
    HINTERNET connection;
    std::wstring path; /* path and query of the URL */
    bool secure;
};

namespace {

std::wstring wide(const char *s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(n > 0 ? (size_t)n : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s, -1, &w[0], n);
    w.resize(wcslen(w.c_str()));
    return w;
}

void winhttp_error(const char *what, char *err, size_t err_size)
{
    snprintf(err, err_size, "winhttp: %s failed (error %lu)", what, (unsigned long)GetLastError());
}

} // namespace

void upload_winhttp_close(upload_winhttp *h)
{
    if (!h)
        return;
    if (h->connection)
        WinHttpCloseHandle(h->connection);
    if (h->session)
        WinHttpCloseHandle(h->session);
    upload_tls_clear(&h->tls);
    delete h;
}

upload_winhttp *upload_winhttp_open(const upload_sink_env *env, const char *url_key, char *err,
                                    size_t err_size)
{
    upload_winhttp *h = new upload_winhttp();
    if (upload_tls_load(env, &h->tls, err, err_size) != 0) {
        upload_winhttp_close(h);
        return nullptr;
    }
    const char *refused = h->tls.ca_file[0] ? "ca_file" : h->tls.client_cert[0] ? "client_cert"
                        : h->tls.client_key[0] ? "client_key" : nullptr;
    if (refused) {
        snprintf(err, err_size, "upload.ini: [server] %s is not taken on Windows (WinHTTP checks "
                 "against the machine's certificate stores); nothing is sent", refused);
        upload_winhttp_close(h);
        return nullptr;
    }
    std::wstring url = wide(upload_setting(env->ini, "server", url_key, ""));
    URL_COMPONENTS uc;
    memset(&uc, 0, sizeof uc);
    uc.dwStructSize = sizeof uc;
    wchar_t host[256], path[2048], extra[2048];
    uc.lpszHostName = host;
    uc.dwHostNameLength = 256;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = 2048;
    uc.lpszExtraInfo = extra;
    uc.dwExtraInfoLength = 2048;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc) ||
        (uc.nScheme != INTERNET_SCHEME_HTTPS && uc.nScheme != INTERNET_SCHEME_HTTP)) {
        snprintf(err, err_size, "upload.ini: [server] %s is not an https:// or http:// URL", url_key);
        upload_winhttp_close(h);
        return nullptr;
    }
    h->secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
    h->path = std::wstring(path, uc.dwUrlPathLength) + std::wstring(extra, uc.dwExtraInfoLength);
    if (h->path.empty())
        h->path = L"/";
    std::wstring proxy = wide(h->tls.proxy);
    h->session = WinHttpOpen(L"kvo-upload2mgr", proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                                               : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                             proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
    if (!h->session) {
        winhttp_error("WinHttpOpen", err, err_size);
        upload_winhttp_close(h);
        return nullptr;
    }
    /* TLS 1.2 and 1.3 only: the defaults of older systems (and of Wine)
     * still offer TLS 1.0 and 1.1, or only those. */
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(h->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2; /* a system without TLS 1.3 */
        WinHttpSetOption(h->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    int connect_ms = (int)h->tls.connect_timeout_ms, total_ms = (int)h->tls.timeout_ms;
    WinHttpSetTimeouts(h->session, connect_ms, connect_ms, total_ms, total_ms);
    h->connection = WinHttpConnect(h->session, std::wstring(host, uc.dwHostNameLength).c_str(), uc.nPort, 0);
    if (!h->connection) {
        winhttp_error("WinHttpConnect", err, err_size);
        upload_winhttp_close(h);
        return nullptr;
    }
    return h;
}

int32_t upload_winhttp_post(upload_winhttp *h, const char *content_type, const std::string &body,
                            long *status, char retry_after[128], char *err, size_t err_size)
{
    HINTERNET req = WinHttpOpenRequest(h->connection, L"POST", h->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, h->secure ? WINHTTP_FLAG_SECURE : 0);
    if (!req) {
        winhttp_error("WinHttpOpenRequest", err, err_size);
        return -1;
    }
    std::wstring headers = L"Content-Type: " + wide(content_type) + L"\r\n";
    if (h->tls.auth_header[0])
        headers += wide(h->tls.auth_header) + L"\r\n";
    bool ok = WinHttpSendRequest(req, headers.c_str(), (DWORD)headers.size(), (void *)body.data(),
                                 (DWORD)body.size(), (DWORD)body.size(), 0) &&
              WinHttpReceiveResponse(req, nullptr);
    /* The token does not stay in memory longer than the request. */
    SecureZeroMemory(&headers[0], headers.size() * sizeof(wchar_t));
    if (!ok) {
        winhttp_error("the request", err, err_size);
        WinHttpCloseHandle(req);
        return -1;
    }
    DWORD code = 0, size = sizeof code;
    WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &code, &size, WINHTTP_NO_HEADER_INDEX);
    *status = (long)code;
    wchar_t ra[128];
    DWORD ra_size = sizeof ra;
    retry_after[0] = '\0';
    if (WinHttpQueryHeaders(req, WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, ra, &ra_size,
                            WINHTTP_NO_HEADER_INDEX))
        WideCharToMultiByte(CP_ACP, 0, ra, -1, retry_after, 128, nullptr, nullptr);
    /* The answer's body is read to its end, so the connection can be used
     * again for the next batch. */
    char sink[4096];
    DWORD got = 0;
    while (WinHttpReadData(req, sink, sizeof sink, &got) && got > 0) {
    }
    WinHttpCloseHandle(req);
    return 0;
}
