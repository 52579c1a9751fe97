/* The WinHTTP sink against a receiver in the test process, over plain
 * http:// (allowed by allow_plaintext = 1; a TLS receiver needs a
 * certificate the Windows trust store holds): the batch as JSON Lines, the
 * bearer token, what each answer means to the sender, and the settings
 * WinHTTP cannot honour refused at open. */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>

#include "file_upload.h"
#include "sent_digests.h"
#include "sink.h"
#include "upload_test_util.h"

namespace {

/* Accepts one connection, reads one request (headers and the body its
 * Content-Length gives), writes answer and closes. */
struct one_shot_receiver {
    SOCKET ls = INVALID_SOCKET;
    int port = 0;
    std::string answer;
    std::string request;
    std::thread t;

    explicit one_shot_receiver(std::string a) : answer(std::move(a))
    {
        WSADATA wd;
        WSAStartup(MAKEWORD(2, 2), &wd);
        ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof sa;
        if (bind(ls, (sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 4) != 0 ||
            getsockname(ls, (sockaddr *)&sa, &len) != 0)
            return;
        port = ntohs(sa.sin_port);
        t = std::thread([this] { serve(); });
    }
    void serve()
    {
        SOCKET c = accept(ls, nullptr, nullptr);
        if (c == INVALID_SOCKET)
            return;
        char buf[4096];
        size_t want = std::string::npos;
        for (;;) {
            size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
                size_t cl = request.find("Content-Length: ");
                want = end + 4 + (cl != std::string::npos ? strtoul(request.c_str() + cl + 16, nullptr, 10) : 0);
            }
            if (want != std::string::npos && request.size() >= want)
                break;
            int n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, (size_t)n);
        }
        send(c, answer.data(), (int)answer.size(), 0);
        shutdown(c, SD_SEND);
        closesocket(c);
    }
    ~one_shot_receiver()
    {
        closesocket(ls);
        if (t.joinable())
            t.join();
    }
};

struct sink_run {
    int32_t rc = 0;
    uint8_t acked[2] = {0, 0};
    uint32_t retry_after_ms = 0;
    char err[UPLOAD_ERR_TEXT] = "";
};

/* Opens the sink with ini_text, sends two envelopes, closes. */
sink_run run_sink(const up_tmp &t, const std::string &ini_text)
{
    sink_run r;
    ini_file *ini = ini_file_parse(ini_text.c_str(), ini_text.size());
    upload_sink_env env = {t.path.c_str(), t.path.c_str(), ini, "uuid", nullptr};
    void *state = nullptr;
    r.rc = upload_sink_https.open(&env, &state, r.err, sizeof r.err);
    if (r.rc == 0) {
        upload_record recs[2] = {{1, "{\"a\":1}", 7}, {2, "{\"b\":2}", 7}};
        r.rc = upload_sink_https.send_batch(state, recs, 2, r.acked, r.err, sizeof r.err);
        r.retry_after_ms = upload_sink_https.retry_after_ms(state);
        upload_sink_https.close(state);
    }
    ini_file_free(ini);
    return r;
}

TEST(WinHttpSink, AnswersAsTheSenderTakesThem)
{
    struct row {
        const char *answer;
        int32_t rc;
        uint8_t acked;
        uint32_t retry_after_ms;
        const char *err;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, 1, 0, ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", 0, 1, 0, ""},
        {"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n", UPLOAD_SEND_TOO_LARGE, 0, 0, "HTTP 413"},
        {"HTTP/1.1 503 Busy\r\nRetry-After: 7\r\nContent-Length: 0\r\n\r\n", -1, 0, 7000, "HTTP 503"},
        {"HTTP/1.1 429 Slow\r\nRetry-After: 2\r\nContent-Length: 0\r\n\r\n", -1, 0, 2000, "HTTP 429"},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", -1, 0, 0, "HTTP 500"},
    };
    for (const row &x : rows) {
        SCOPED_TRACE(x.answer);
        up_tmp t;
        std::string token = t.write("token", "s3cret-token\n");
        one_shot_receiver recv_(x.answer);
        ASSERT_NE(recv_.port, 0);
        std::string ini = "[server]\nurl = http://127.0.0.1:" + std::to_string(recv_.port) +
                          "/in/events?x=1\nallow_plaintext = 1\ntoken_file = " + token +
                          "\ntimeout_ms = 60000\nconnect_timeout_ms = 60000\n";
        sink_run r = run_sink(t, ini);
        EXPECT_EQ(r.rc, x.rc) << r.err;
        EXPECT_EQ(r.acked[0], x.acked);
        EXPECT_EQ(r.acked[1], x.acked);
        EXPECT_EQ(r.retry_after_ms, x.retry_after_ms);
        EXPECT_STREQ(r.err, x.err);
        EXPECT_EQ(std::string(r.err).find("s3cret"), std::string::npos);
    }
}

TEST(WinHttpSink, TheBatchGoesAsJsonLinesWithTheToken)
{
    up_tmp t;
    std::string token = t.write("token", "s3cret-token\n");
    std::string req;
    {
        one_shot_receiver recv_("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        ASSERT_NE(recv_.port, 0);
        std::string ini = "[server]\nurl = http://127.0.0.1:" + std::to_string(recv_.port) +
                          "/in/events?x=1\nallow_plaintext = 1\ntoken_file = " + token + "\n";
        sink_run r = run_sink(t, ini);
        ASSERT_EQ(r.rc, 0) << r.err;
        recv_.t.join();
        req = recv_.request;
    }
    EXPECT_EQ(req.rfind("POST /in/events?x=1 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/x-ndjson\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nAuthorization: Bearer s3cret-token\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), "{\"a\":1}\n{\"b\":2}\n");
}

TEST(WinHttpSink, SettingsWinHttpCannotHonourAreRefusedAtOpen)
{
    up_tmp t;
    for (const char *key : {"ca_file", "client_cert", "client_key"}) {
        SCOPED_TRACE(key);
        std::string ini = std::string("[server]\nurl = https://127.0.0.1:1/x\n") + key + " = " + (t / "f") + "\n";
        sink_run r = run_sink(t, ini);
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(std::string(r.err).find(std::string("[server] ") + key + " is not taken on Windows"),
                  std::string::npos)
            << r.err;
    }
    /* Nothing listens: the failure names WinHTTP, not a secret. */
    std::string token = t.write("token", "s3cret-token\n");
    sink_run r = run_sink(t, "[server]\nurl = https://127.0.0.1:1/x\ntoken_file = " + token +
                                 "\nconnect_timeout_ms = 60000\n");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(std::string(r.err).rfind("winhttp: ", 0), 0u) << r.err;
    EXPECT_EQ(std::string(r.err).find("s3cret"), std::string::npos);
}

TEST(WinHttpSink, ADumpGoesAsMultipartWithItsMessageAndIsRememberedAsSent)
{
    up_tmp t;
    std::string token = t.write("token", "s3cret-token\n");
    /* Bytes a text-mode read or a cut at a NUL would change. */
    const std::string bytes("MZ\0\r\n\x1a\xff--kvo-\r\n\0end", 18);
    std::string dump = t.write("0123456789abcdef0123456789abcdef", bytes);
    const char *md5 = "0123456789abcdef0123456789abcdef";
    fu_sent_open((t / "files_sent").c_str(), 16);
    one_shot_receiver recv_("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(recv_.port, 0);
    std::string text = "[server]\nfile_url = http://127.0.0.1:" + std::to_string(recv_.port) +
                       "/files\nallow_plaintext = 1\ntoken_file = " + token + "\n";
    ini_file *ini = ini_file_parse(text.c_str(), text.size());
    char err[UPLOAD_ERR_TEXT] = "";
    const upload_sink_ops *ops = file_upload_choose_sink(ini, err, sizeof err);
    ASSERT_NE(ops, nullptr) << err;
    ASSERT_STREQ(ops->name, "multipart");
    upload_sink_env env = {t.path.c_str(), t.path.c_str(), ini, "host-1", nullptr};
    void *state = nullptr;
    ASSERT_EQ(ops->open(&env, &state, err, sizeof err), 0) << err;
    char *rec_text = file_upload_record(3, dump.c_str(), md5, "R_7");
    ASSERT_NE(rec_text, nullptr);
    upload_record rec = {1, rec_text, (uint32_t)strlen(rec_text)};
    uint8_t acked[1] = {0};
    EXPECT_EQ(ops->send_batch(state, &rec, 1, acked, err, sizeof err), 0) << err;
    EXPECT_EQ(acked[0], 1);
    EXPECT_TRUE(fu_sent_has(md5));
    ops->close(state);
    free(rec_text);
    ini_file_free(ini);
    fu_sent_close();
    recv_.t.join();
    const std::string &req = recv_.request;
    EXPECT_EQ(req.rfind("POST /files HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nAuthorization: Bearer s3cret-token\r\n"), std::string::npos);
    size_t ct = req.find("Content-Type: multipart/form-data; boundary=");
    ASSERT_NE(ct, std::string::npos) << req;
    std::string boundary = req.substr(ct + 44, req.find("\r\n", ct) - ct - 44);
    std::string body = req.substr(req.find("\r\n\r\n") + 4);
    std::string want = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"message\"\r\n"
                       "Content-Type: application/json\r\n\r\n"
                       "{\"md5\":\"" + md5 + "\",\"rule_id\":\"R_7\",\"host_uuid\":\"host-1\"}\r\n"
                       "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + md5 +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(body, want);
}

} // namespace
