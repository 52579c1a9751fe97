"""The WinHTTP sink over TLS under Wine, against a receiver on this host.

A test CA and a server certificate for "localhost" are made with openssl;
the receiver (Python's ssl) answers 200 to each POST and records what
arrived. The driver (winhttp_tls_driver.exe) sends one envelope: with the
CA in the Wine prefix's machine Root store (put there for the send and
taken out after it) it is delivered with its bearer token; signed by a CA
the store does not hold, the handshake is refused and nothing (no token)
reaches the receiver.

Environment: KVO_BUILD_DIR, KVO_WINEPREFIX, KVO_WINE.
"""
import http.server
import os
import ssl
import subprocess
import tempfile
import threading
import unittest


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
            "-out", name + ".pem", "-days", "2", "-subj", "/CN=kvo test " + name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    openssl("x509", "-in", name + ".pem", "-outform", "der", "-out", name + ".der", cwd=d)


def make_server_cert(d, ca):
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr",
            "-subj", "/CN=localhost", cwd=d)
    openssl("x509", "-req", "-in", "srv.csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
            "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)


class Receiver:
    """A TLS server on localhost, port 0, in a thread of this process."""

    def __init__(self, d):
        self.posts = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.posts.append((self.headers.get("Authorization"), body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("localhost", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(d, "srv.pem"), os.path.join(d, "srv.key"))
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wine_path(p):
    return "Z:" + p.replace("/", "\\")


class WinHttpTls(unittest.TestCase):
    def wine(self, *args):
        build = os.environ["KVO_BUILD_DIR"]
        env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=os.environ["KVO_WINEPREFIX"],
                   WINEPATH=wine_path(os.path.join(build, "bin")))
        return subprocess.run([os.environ["KVO_WINE"],
                               os.path.join(build, "tests", "winhttp_tls_driver.exe"), *args],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=240)

    def drive(self, d, port, ca_der):
        token = os.path.join(d, "token")
        with open(token, "w") as f:
            f.write("tls-s3cret\n")
        if ca_der:
            self.assertEqual(self.wine("trust", wine_path(ca_der)).returncode, 0)
        try:
            out = self.wine("send", "https://localhost:%d/in" % port, wine_path(token)).stdout
        finally:
            if ca_der:
                self.wine("untrust", wine_path(ca_der))
        return out.strip().splitlines()[-1] if out.strip() else ""

    def test_trusted_ca_delivers_with_the_token_and_another_ca_is_refused(self):
        with tempfile.TemporaryDirectory(prefix="kvo_winhttp_tls.") as d:
            make_ca(d, "ca")
            make_ca(d, "other")
            cases = [("ca", os.path.join(d, "ca.der"), "rc=0 acked=1 err=", 1),
                     ("other", None, "rc=-1 acked=0 err=winhttp: the request failed", 0)]
            for signer, trusted, want, posts in cases:
                with self.subTest(signer=signer):
                    make_server_cert(d, signer)
                    rx = Receiver(d)
                    try:
                        line = self.drive(d, rx.port, trusted)
                    finally:
                        rx.close()
                    self.assertTrue(line.startswith(want), line)
                    self.assertNotIn("s3cret", line)
                    self.assertEqual(len(rx.posts), posts)
                    if posts:
                        self.assertEqual(rx.posts[0], ("Bearer tls-s3cret", b'{"tls":1}\n'))


if __name__ == "__main__":
    unittest.main()
