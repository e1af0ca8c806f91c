#!/usr/bin/env python3
"""A local HTTPS server for the pack download tests and benchmark.

    server.py FOLDER

Makes a certificate authority (FOLDER/ca.pem) and a certificate for
127.0.0.1 and localhost signed by it, serves the files of FOLDER/root on a
free port of 127.0.0.1, writes the port to FOLDER/port once it listens and
logs every request as one JSON line in FOLDER/requests.log.

Paths (NAME is a file in FOLDER/root):
    /files/NAME          the file
    /more/NAME           the file and one byte more
    /less/NAME           the file without its last byte
    /wrong/NAME          the file with its first byte changed
    /redirect/NAME       302 to /files/NAME
    /slow/NAME           the file in 64 KiB blocks, 0.1 s apart
    /stall/NAME          the first 1000 bytes of the file, then nothing
    /endless             bytes without end
    /error               500 with an HTML page
    /loop                302 to itself
    anything else        404
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def der_items(data):
    """The (tag, content) pairs of a run of DER elements."""
    items, at = [], 0
    while at < len(data):
        tag, length = data[at], data[at + 1]
        at += 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[at:at + count], "big")
            at += count
        items.append((tag, data[at:at + length]))
        at += length
    return items


def full_width_signature(pem_path):
    """Whether both halves of the certificate's P-256 signature take all 32
    bytes. Wine's certificate chain check joins r and s at the length each
    has in DER, so a signature whose r or s starts with a zero byte (about
    one signature in 128) fails there as "not signature valid";
    Windows pads them."""
    with open(pem_path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    (_, certificate), = der_items(der)
    bits = der_items(certificate)[2][1]
    halves = der_items(der_items(bits[1:])[0][1])
    return all(len(value.lstrip(b"\0")) == 32 for _, value in halves)


def make_certificates(folder):
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, cert = os.path.join(folder, "server.key"), os.path.join(folder, "server.pem")
    if os.path.exists(cert):
        return cert, key
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    # ECDSA signatures are randomised: signing again gives halves of full width.
    while True:
        subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
                        "-subj", "/CN=Ravik test authority",
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
        if full_width_signature(ca):
            break
    csr = os.path.join(folder, "server.csr")
    subprocess.run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    while True:
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                        "-out", cert, "-days", "2", "-extfile", extensions], **quiet)
        if full_width_signature(cert):
            break
    return cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = ""
    log_lock = threading.Lock()
    log_path = ""

    def log_message(self, *args):
        pass

    def record(self):
        line = json.dumps({"method": self.command, "path": self.path,
                           "user_agent": self.headers.get("User-Agent", "")})
        with self.log_lock, open(self.log_path, "a") as log:
            log.write(line + "\n")

    def head(self, status, length, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def content(self, name):
        path = os.path.join(self.root, name)
        if "/" in name or not os.path.isfile(path):
            return None
        return path

    def send_file(self, path, length, first=None, block=1 << 20, pause=0.0, limit=None):
        self.head(200, length, [("Content-Type", "application/octet-stream")])
        sent = 0
        with open(path, "rb") as f:
            while limit is None or sent < limit:
                data = f.read(block if limit is None else min(block, limit - sent))
                if not data:
                    break
                if first is not None and sent == 0:
                    data = bytes([data[0] ^ 0xFF]) + data[1:]
                self.wfile.write(data)
                sent += len(data)
                if pause:
                    self.wfile.flush()
                    time.sleep(pause)
        return sent

    def do_GET(self):
        self.record()
        parts = self.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        name = parts[2] if len(parts) > 2 else ""
        if kind == "loop":
            self.head(302, 0, [("Location", "/loop")])
            return
        if kind == "error":
            page = b"<!DOCTYPE html><html><body><h1>Internal Server Error</h1></body></html>"
            self.head(500, len(page), [("Content-Type", "text/html")])
            self.wfile.write(page)
            return
        if kind == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
            return
        path = self.content(name) if kind in ("files", "more", "less", "wrong", "redirect", "slow", "stall") else None
        if path is None:
            page = b"not found"
            self.head(404, len(page), [("Content-Type", "text/plain")])
            self.wfile.write(page)
            return
        size = os.path.getsize(path)
        try:
            if kind == "files":
                self.send_file(path, size)
            elif kind == "more":
                self.send_file(path, size + 1)
                self.wfile.write(b"+")
            elif kind == "less":
                self.send_file(path, size - 1, limit=size - 1)
            elif kind == "wrong":
                self.send_file(path, size, first=True)
            elif kind == "redirect":
                self.head(302, 0, [("Location", "/files/" + name)])
            elif kind == "slow":
                self.send_file(path, size, block=65536, pause=0.1)
            elif kind == "stall":
                self.send_file(path, size, limit=min(1000, size))
                self.wfile.flush()
                time.sleep(600)
        except OSError:
            self.close_connection = True


def end_with_parent():
    """A test that dies must not leave its server behind."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    threading.Thread(target=end_with_parent, daemon=True).start()
    folder = os.path.abspath(sys.argv[1])
    root = os.path.join(folder, "root")
    os.makedirs(root, exist_ok=True)
    cert, key = make_certificates(folder)
    Handler.root = root
    Handler.log_path = os.path.join(folder, "requests.log")
    open(Handler.log_path, "a").close()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = os.path.join(folder, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
