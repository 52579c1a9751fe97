/* A scripted HTTPS receiver for the upload tests, in the test process: it
 * listens on a free port of 127.0.0.1, takes one request per connection,
 * records each POST body (with the platform clock's uptime at its arrival)
 * and answers what the test's rule gives for it: a status and extra header
 * lines. TLS handshakes the client breaks off (a certificate it refused)
 * are counted.
 *
 * test_certs makes, with the openssl tool, a CA and three server
 * certificates: "good" (names 127.0.0.1 and localhost, signed by the CA),
 * "other_name" (names other.example only, signed by the same CA) and
 * "other_ca" (names 127.0.0.1, signed by a second CA). */
#ifndef KVO_UPLOAD_ANSWER_RECEIVER_H
#define KVO_UPLOAD_ANSWER_RECEIVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/tmp_dir.h"
#include "platform/win32.h"

struct test_certs {
    tmp_dir dir{"upload_certs"};
    std::string ca; /* the CA the client trusts */
    bool ok = false;

    std::string cert(const char *name) const { return dir / (std::string(name) + ".pem"); }
    std::string key(const char *name) const { return dir / (std::string(name) + ".key"); }

    test_certs()
    {
        ca = dir / "ca.pem";
        std::string d = dir.path;
        auto run = [&](const std::string &args) {
            return system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
        };
        auto make_ca = [&](const char *name) {
            return run("req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=kvo " +
                       std::string(name) + " test CA' -keyout " + d + "/" + name + ".key -out " +
                       d + "/" + name + ".pem");
        };
        auto make_cert = [&](const char *name, const char *ca_name, const char *cn,
                             const char *san) {
            dir.write(std::string(name) + ".ext", std::string("subjectAltName=") + san + "\n");
            return run("req -newkey rsa:2048 -nodes -subj /CN=" + std::string(cn) + " -keyout " +
                       d + "/" + name + ".key -out " + d + "/" + name + ".csr") &&
                   run("x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca_name +
                       ".pem -CAkey " + d + "/" + ca_name + ".key -CAcreateserial -days 2 -out " +
                       d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
        };
        ok = make_ca("ca") && make_ca("ca2") &&
             make_cert("good", "ca", "127.0.0.1", "IP:127.0.0.1,DNS:localhost") &&
             make_cert("other_name", "ca", "other.example", "DNS:other.example") &&
             make_cert("other_ca", "ca2", "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
    }
};

struct answer {
    int status = 200;
    std::string headers; /* extra header lines, each ending "\r\n" */
};

struct answer_receiver {
    /* The answer to POST number index (0 first) with this body. */
    std::function<answer(size_t index, const std::string &body)> rule;
    std::mutex mu;
    std::vector<std::string> bodies;
    std::vector<uint64_t> arrived_ms; /* kvo_uptime_ms() at each POST */
    std::atomic<int> refused_handshakes{0};
    int port = 0;

    answer_receiver(const std::string &cert, const std::string &key,
                    std::function<answer(size_t, const std::string &)> answers = nullptr)
        : rule(std::move(answers))
    {
        /* A client that breaks off a handshake closes its end: writing the
         * alert or the close then must fail, not end the test process. */
        signal(SIGPIPE, SIG_IGN);
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, (sockaddr *)&a, &len) != 0)
            return;
        port = ntohs(a.sin_port);
        worker = std::thread([this] { serve(); });
    }
    ~answer_receiver()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        if (fd >= 0)
            close(fd);
        SSL_CTX_free(ctx);
    }
    std::string url(const char *host = "127.0.0.1") const
    {
        return "https://" + std::string(host) + ":" + std::to_string(port) + "/events";
    }
    size_t posts()
    {
        std::lock_guard<std::mutex> g(mu);
        return bodies.size();
    }
    /* Envelopes (lines) of each POST, in order. */
    std::vector<size_t> lines_per_post()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<size_t> out;
        for (const std::string &b : bodies) {
            size_t n = 0;
            for (char c : b)
                n += c == '\n';
            out.push_back(n);
        }
        return out;
    }

private:
    SSL_CTX *ctx = nullptr;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread worker;

    void serve()
    {
        while (!stop) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            timeval tv = {60, 0}; /* a client that stops talking is given up */
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL *ssl = SSL_new(ctx);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1)
                one_request(ssl);
            else
                refused_handshakes++;
            SSL_shutdown(ssl);
            SSL_free(ssl);
            close(c);
        }
    }

    void one_request(SSL *ssl)
    {
        std::string in;
        char buf[16384];
        size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                return;
            in.append(buf, (size_t)n);
        }
        size_t want = 0;
        for (size_t at = in.find("\r\n"); at < head_end; at = in.find("\r\n", at + 2))
            if (strncasecmp(in.c_str() + at + 2, "content-length:", 15) == 0)
                want = strtoul(in.c_str() + at + 17, nullptr, 10);
        std::string body = in.substr(head_end + 4);
        while (body.size() < want) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                return;
            body.append(buf, (size_t)n);
        }
        size_t index;
        {
            std::lock_guard<std::mutex> g(mu);
            index = bodies.size();
            bodies.push_back(body);
            arrived_ms.push_back(kvo_uptime_ms());
        }
        answer a = rule ? rule(index, body) : answer{};
        std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                          " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n" + a.headers +
                          "\r\n";
        SSL_write(ssl, out.data(), (int)out.size());
    }
};

#endif
