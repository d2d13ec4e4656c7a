"""A local HTTPS server for the tests, with a test certificate authority of its own.

`Authority(folder)` makes a certificate authority and a server certificate for DNS:localhost
with the `openssl` command. `HttpsServer(root, authority)` serves the files below `root` at
https://localhost:PORT/..., counts the requests per path and fails on demand, per path:

    server.behave("/a.zip", "500")                 # every request answers 500
    server.behave("/a.zip", ["cut", "ok"])         # in turn; the last one repeats

Behaviours: "ok" (the file), "500" (status 500), "cut" (half the body, then the connection is
closed), "cut:N" (N bytes of the body, then the connection is closed), "stall" (half the body,
then nothing until the server stops), "wrong" (the content with its first byte changed),
"norange" (the whole file, whatever range is asked), "endless" (the file without a
Content-Length, then bytes without end until the client goes away, ENDLESS_LIMIT at most),
("redirect", "/other") (302 to another
path), "status:N" (that status without a Location, with a short body unless the status forbids
one), ("serve", "other") (another file's bytes under the requested name).

Files are served with a strong ETag (of their size and modification time) and Last-Modified, and
"Range: bytes=N-" is answered as a server with ranges does: 206 with Content-Range while
If-Range (when sent) is the ETag or the Last-Modified date, 416 when N is not before the end,
the whole file otherwise. `requests(path)` lists each request's Range and If-Range headers,
`sent(path)` counts the body bytes sent.

Run as a program (`python3 https_server.py ROOT STATE_DIR`) it writes the authority into
STATE_DIR/ca.pem, prints its port on a line of its own and serves until its input closes;
requests to /_control/behave?path=P&mode=M, /_control/count?path=P,
/_control/sent?path=P and /_control/requests?path=P (JSON) steer it from outside.
"""
from __future__ import annotations

import email.utils
import hashlib
import http.server
import json
import re
import ssl
import subprocess
import sys
import threading
import urllib.parse
from pathlib import Path

CHUNK = 1 << 20
# What an "endless" body sends at most, so that a client that never stops reading cannot keep a
# test's server busy for ever.
ENDLESS_LIMIT = 256 << 20


# How often a certificate is made again before the authority gives up (see Authority._make).
MAKE_TRIES = 20


def _der(data: bytes, at: int) -> tuple[int, bytes, int]:
    """The DER element at `at`: its tag, its contents and where the next element starts."""
    tag, length, at = data[at], data[at + 1], at + 2
    if length & 0x80:
        n = length & 0x7F
        length, at = int.from_bytes(data[at:at + n], "big"), at + n
    return tag, data[at:at + length], at + length


def full_length_signature(pem: Path) -> bool:
    """Whether the certificate's ECDSA signature has an r and an s of 32 significant bytes."""
    cert = ssl.PEM_cert_to_DER_cert(Path(pem).read_text())
    _, body, _ = _der(cert, 0)  # Certificate: tbsCertificate, signatureAlgorithm, signature
    _, _, at = _der(body, 0)
    _, _, at = _der(body, at)
    _, bits, _ = _der(body, at)
    _, pair, _ = _der(bits[1:], 0)  # the BIT STRING's first byte counts its unused bits
    _, r, at = _der(pair, 0)
    _, s, _ = _der(pair, at)
    return all(len(n.lstrip(b"\0")) == 32 for n in (r, s))


class Authority:
    """A test certificate authority and a certificate it issued for DNS:localhost."""

    def __init__(self, folder: Path):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.ca_pem = self.folder / "ca.pem"
        self.ca_key = self.folder / "ca.key"
        self.cert = self.folder / "server.pem"
        self.key = self.folder / "server.key"
        if not self.cert.exists():
            self._make()

    def _openssl(self, *args: str) -> None:
        subprocess.run(["openssl", *args], check=True, cwd=self.folder,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    def _make(self) -> None:
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._issue(self.ca_pem, "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem",
                    "-days", "30", "-subj", "/CN=kestrun test authority",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
                      "-subj", "/CN=localhost")
        (self.folder / "server.ext").write_text(
            "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        self._issue(self.cert, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
                    "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "30",
                    "-extfile", "server.ext")

    def _issue(self, pem: Path, *args: str) -> None:
        """Makes the certificate `pem` with `openssl args` until Wine takes it. Wine 8 refuses a
        certificate whose ECDSA signature has an r below 2^248 (about one signature in 256):
        WinHTTP then fails every handshake with that server ("no secure channel could be set
        up", os error 12157), and every HTTPS test of the worker whose authority it is. ECDSA
        signatures are random, so the same command makes a new one each time."""
        for _ in range(MAKE_TRIES):
            self._openssl(*args)
            if full_length_signature(pem):
                return
        raise RuntimeError(f"{pem}: no certificate Wine takes in {MAKE_TRIES} tries")

    def ca_der(self) -> bytes:
        return ssl.PEM_cert_to_DER_cert(self.ca_pem.read_text())

    def windows_root_reg(self) -> str:
        """A .reg text that puts the authority into a Windows machine's trusted root store."""
        der = self.ca_der()
        sha1 = hashlib.sha1(der).digest()

        def prop(pid: int, data: bytes) -> bytes:
            return (pid.to_bytes(4, "little") + (1).to_bytes(4, "little")
                    + len(data).to_bytes(4, "little") + data)

        blob = prop(3, sha1) + prop(0x20, der)
        hexed = ",".join(f"{b:02x}" for b in blob)
        key = ("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
               + sha1.hex().upper())
        return f'REGEDIT4\n\n[{key}]\n"Blob"=hex:{hexed}\n\n'


class HttpsServer:
    def __init__(self, root: Path, authority: Authority):
        self.root = Path(root)
        self.authority = authority
        self.counts: dict[str, int] = {}
        self.sent_bytes: dict[str, int] = {}
        self.logged: dict[str, list] = {}
        self.behaviours: dict[str, list] = {}
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):  # quiet
                pass

            def do_GET(self):
                server._handle(self)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # refused handshakes and cut connections are what some tests are about

        self.httpd = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(authority.cert, authority.key)
        # The handshake runs in the request's thread, so a slow client holds up no other.
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True,
                                            do_handshake_on_connect=False)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self) -> "HttpsServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> "HttpsServer":
        self.thread.start()
        return self

    def stop(self) -> None:
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def url(self, path: str) -> str:
        return f"https://localhost:{self.port}/{path.lstrip('/')}"

    def behave(self, path: str, behaviour) -> None:
        """What requests for `path` get: one behaviour, or a list used in turn."""
        items = behaviour if isinstance(behaviour, list) else [behaviour]
        with self.lock:
            self.behaviours["/" + path.lstrip("/")] = list(items)

    def count(self, path: str) -> int:
        with self.lock:
            return self.counts.get("/" + path.lstrip("/"), 0)

    def sent(self, path: str) -> int:
        """How many body bytes the path's requests were sent, over all of them."""
        with self.lock:
            return self.sent_bytes.get("/" + path.lstrip("/"), 0)

    def requests(self, path: str) -> list:
        """Each request for the path in turn: {"range": ..., "if_range": ...} (None: not sent)."""
        with self.lock:
            return list(self.logged.get("/" + path.lstrip("/"), []))

    def _count_sent(self, path: str, n: int) -> None:
        with self.lock:
            self.sent_bytes[path] = self.sent_bytes.get(path, 0) + n

    def _next_behaviour(self, path: str, headers=None):
        with self.lock:
            self.counts[path] = self.counts.get(path, 0) + 1
            if headers is not None:
                self.logged.setdefault(path, []).append(
                    {"range": headers.get("Range"), "if_range": headers.get("If-Range")})
            items = self.behaviours.get(path)
            if not items:
                return "ok"
            return items.pop(0) if len(items) > 1 else items[0]

    def _handle(self, h: http.server.BaseHTTPRequestHandler) -> None:
        parsed = urllib.parse.urlsplit(h.path)
        if parsed.path.startswith("/_control/"):
            return self._control(h, parsed)
        path = urllib.parse.unquote(parsed.path)
        behaviour = self._next_behaviour(path, h.headers)
        if behaviour == "500":
            return self._send(h, 500, b"failing on purpose\n")
        if isinstance(behaviour, str) and behaviour.startswith("status:"):
            status = int(behaviour[len("status:"):])
            return self._send(h, status, b"" if status in (204, 304) else b"status on purpose\n")
        if isinstance(behaviour, (tuple, list)) and behaviour[0] == "redirect":
            h.send_response(302)
            h.send_header("Location", behaviour[1])
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        if isinstance(behaviour, (tuple, list)) and behaviour[0] == "serve":
            path = "/" + behaviour[1]  # another file's bytes under this name
        file = (self.root / path.lstrip("/")).resolve()
        if self.root.resolve() not in file.parents or not file.is_file():
            return self._send(h, 404, b"not found\n")
        stat = file.stat()
        size = stat.st_size
        etag = f'"{size:x}-{stat.st_mtime_ns:x}"'
        modified = email.utils.formatdate(stat.st_mtime, usegmt=True)
        first = self._range_start(h, etag, modified) if behaviour != "norange" else None
        if first is not None and first >= size:
            h.send_response(416)
            h.send_header("Content-Range", f"bytes */{size}")
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        if behaviour == "endless":
            return self._endless(h, path, file, etag, modified)
        start = first or 0
        h.send_response(206 if first is not None else 200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(size - start))
        h.send_header("ETag", etag)
        h.send_header("Last-Modified", modified)
        if first is not None:
            h.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        h.end_headers()
        with file.open("rb") as f:
            f.seek(start)
            cut_at = None
            if behaviour in ("cut", "stall"):
                cut_at = (size - start) // 2
            elif isinstance(behaviour, str) and behaviour.startswith("cut:"):
                cut_at = int(behaviour[len("cut:"):])
            if cut_at is not None:
                data = f.read(cut_at)
                h.wfile.write(data)
                h.wfile.flush()
                self._count_sent(path, len(data))
                if behaviour == "stall":
                    self.stopping.wait()
                h.close_connection = True
                try:
                    h.connection.shutdown(2)  # socket.SHUT_RDWR: a cut, not a clean end
                except OSError:
                    pass
                return
            first_piece = True
            while True:
                data = f.read(CHUNK)
                if not data:
                    break
                if behaviour == "wrong" and first_piece:
                    data = bytes([data[0] ^ 0xFF]) + data[1:]
                first_piece = False
                h.wfile.write(data)
                self._count_sent(path, len(data))

    def _endless(self, h, path: str, file: Path, etag: str, modified: str) -> None:
        """The file and then bytes without end, the body delimited only by the connection (no
        Content-Length), until the client goes away or ENDLESS_LIMIT is sent."""
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("ETag", etag)
        h.send_header("Last-Modified", modified)
        h.send_header("Connection", "close")
        h.end_headers()
        h.close_connection = True
        data = file.read_bytes()
        sent = 0
        try:
            while sent < ENDLESS_LIMIT and not self.stopping.is_set():
                h.wfile.write(data)
                h.wfile.flush()
                sent += len(data)
                self._count_sent(path, len(data))
                data = b"z" * (64 << 10)
        except OSError:
            pass  # the client stopped reading: what the behaviour is about

    @staticmethod
    def _range_start(h, etag: str, modified: str):
        """The first byte a "Range: bytes=N-" request asks for, when it is to be answered as one:
        no If-Range, or one naming the file's ETag or date. None: answer with the whole file."""
        asked = re.fullmatch(r"bytes=(\d+)-", (h.headers.get("Range") or "").strip())
        if not asked:
            return None
        if_range = h.headers.get("If-Range")
        if if_range is not None and if_range.strip() not in (etag, modified):
            return None
        return int(asked.group(1))

    def _control(self, h, parsed) -> None:
        q = dict(urllib.parse.parse_qsl(parsed.query))
        if parsed.path == "/_control/behave":
            mode = q["mode"]
            self.behave(q["path"], [("redirect", m[9:]) if m.startswith("redirect:") else m
                                    for m in mode.split(",")])
            return self._send(h, 200, b"ok\n")
        if parsed.path == "/_control/count":
            return self._send(h, 200, str(self.count(q["path"])).encode())
        if parsed.path == "/_control/sent":
            return self._send(h, 200, str(self.sent(q["path"])).encode())
        if parsed.path == "/_control/requests":
            return self._send(h, 200, json.dumps(self.requests(q["path"])).encode())
        return self._send(h, 404, b"no such control\n")

    @staticmethod
    def _send(h, status: int, body: bytes) -> None:
        h.send_response(status)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)


def main() -> None:
    root, state = Path(sys.argv[1]), Path(sys.argv[2])
    authority = Authority(state)
    with HttpsServer(root, authority) as server:
        print(server.port, flush=True)
        sys.stdin.read()  # serve until the parent closes our input or goes away


if __name__ == "__main__":
    main()
