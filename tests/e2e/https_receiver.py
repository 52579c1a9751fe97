"""A local HTTPS receiver for the upload tests: its own CA and a server
certificate for 127.0.0.1 made with openssl at start, records every POST
body, and answers 200, 500 or stalls as the test sets `mode`. down() closes
the listener (connections are refused) and up() listens on the same port
again; parts() reads the multipart/form-data posts.

Answers on demand: `answers` is a list of (status, {header: value}) given
to the next POSTs in order (a value may be a function, called at the
answer), before `mode` is looked at; `max_body`, when
set, answers 413 to a POST whose body is longer. Neither records the body:
`answered` lists (status, envelope lines) of every POST, whatever its
answer."""
import email.parser
import email.policy
import http.server
import os
import ssl
import subprocess
import tempfile
import threading
import time


def make_ca(dirpath, name):
    """A CA and a server certificate for 127.0.0.1 signed by it; returns
    (ca_pem, cert_pem, key_pem)."""
    ca_key, ca = os.path.join(dirpath, name + "-ca.key"), os.path.join(dirpath, name + "-ca.pem")
    key, csr = os.path.join(dirpath, name + ".key"), os.path.join(dirpath, name + ".csr")
    cert, ext = os.path.join(dirpath, name + ".pem"), os.path.join(dirpath, name + ".ext")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=%s test CA" % name)
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


class Receiver:
    def __init__(self, port=0):
        self.dir = tempfile.mkdtemp(prefix="kvo-recv-")
        self.ca, cert, key = make_ca(self.dir, "recv")
        self.other_ca, _, _ = make_ca(self.dir, "other")
        self.mode = "ok"
        self.bodies = []
        self.answers = []
        self.max_body = None
        self.answered = []
        self.lock = threading.Lock()
        recv = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n)
                with recv.lock:
                    status, headers = 200, {}
                    if recv.answers:
                        status, headers = recv.answers.pop(0)
                    elif recv.max_body is not None and len(body) > recv.max_body:
                        status = 413
                    if status != 200:
                        recv.answered.append((status, body.count(b"\n")))
                if status != 200:
                    self.send_response(status)
                    for k, v in headers.items():
                        self.send_header(k, v() if callable(v) else v)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if recv.mode == "stall":
                    time.sleep(30)
                    return
                if recv.mode == "500":
                    self.send_response(500)
                    self.end_headers()
                    return
                with recv.lock:
                    recv.answered.append((200, body.count(b"\n")))
                    recv.bodies.append((self.path, self.headers.get("Content-Type"), body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.handler = Handler
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.server = None
        self.port = port
        self.up()

    def up(self):
        """Listens (again) on self.port; port 0 at the first start picks one."""
        if self.server is not None:
            return
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), self.handler)
        self.server.daemon_threads = True
        self.server.socket = self.ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def down(self):
        """Closes the listener: a client's connect is refused until up()."""
        if self.server is None:
            return
        self.server.shutdown()
        self.server.server_close()
        self.server = None

    def url(self, path="/events"):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def lines(self, path="/events"):
        with self.lock:
            out = []
            for p, _, body in self.bodies:
                if p == path:
                    out.extend(l for l in body.decode().split("\n") if l)
            return out

    def parts(self, path="/files"):
        """Every multipart/form-data post to path as a list of
        (Content-Type, {part name: (part Content-Type, filename, bytes)})."""
        with self.lock:
            posts = [(ct, body) for p, ct, body in self.bodies if p == path]
        out = []
        for ct, body in posts:
            head = ("Content-Type: %s\r\nMIME-Version: 1.0\r\n\r\n" % ct).encode()
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
            named = {}
            for part in msg.iter_parts() if msg.is_multipart() else []:
                named[part.get_param("name", header="content-disposition")] = (
                    part.get_content_type(), part.get_filename(),
                    part.get_payload(decode=True))
            out.append((ct, named))
        return out

    def close(self):
        self.down()
