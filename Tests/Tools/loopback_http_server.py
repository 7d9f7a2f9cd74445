#!/usr/bin/python3
"""A scriptable HTTP server on loopback for the download tests.

Serves files below --root at their relative path (the query is ignored). Prints the port on the
first line of standard output. Each request is appended as one JSON line to --log.

The --script file (JSON, read again on every request) can change the answers per path:
  {"routes": {"/a/b": {"responses": [STEP, ...], "default": STEP}},
   "revisions": {"account/repo": {"main": "<40 hex>"}}}
The n-th request of a path takes the n-th STEP; later ones take "default" (or plain serving).
A STEP is an object with any of:
  "status": N           answer N with a short body
  "redirect": "/path"   answer 302 to that path
  "file": "rel"         serve another file instead
  "body": "text"        serve this text instead
  "ignore_range": true  answer 200 with the whole body even when a Range is asked for
  "drop_after": N       announce the whole length, send N bytes of the body, then close
  "chunk": N, "delay": S  send the body N bytes at a time, sleeping S seconds between pieces
  "hold": S             sleep S seconds before answering
"""
import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

counts = {}
counts_lock = threading.Lock()


def load_script(path):
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def record(self, path, status):
        if not self.server.log_path:
            return
        line = json.dumps({"method": self.command, "path": path, "range": self.headers.get("Range"),
                           "status": status})
        with counts_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    # Logged before the response goes out: a client may be done with it, and its test may read
    # the log, before this thread runs again.
    def send_simple(self, path, status, body=b"", headers=None):
        self.record(path, status)
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        script = load_script(self.server.script_path)
        with counts_lock:
            index = counts.get(path, 0)
            counts[path] = index + 1

        if path.startswith("/api/models/") and "/revision/" in path:
            repo, revision = path[len("/api/models/"):].split("/revision/", 1)
            sha = script.get("revisions", {}).get(repo, {}).get(revision)
            if sha is None:
                self.send_simple(path, 404, b'{"error": "Revision Not Found"}')
            else:
                self.send_simple(path, 200, json.dumps({"id": repo, "sha": sha}).encode(),
                                 {"Content-Type": "application/json"})
            return

        route = script.get("routes", {}).get(path, {})
        responses = route.get("responses", [])
        step = responses[index] if index < len(responses) else route.get("default", {})

        if step.get("hold"):
            time.sleep(float(step["hold"]))
        if "status" in step:
            self.send_simple(path, int(step["status"]), b"scripted failure\n")
            return
        if "redirect" in step:
            self.send_simple(path, 302, b"", {"Location": step["redirect"]})
            return

        source = None
        if "body" in step:
            body = step["body"].encode()
            length = len(body)
        else:
            relative = step.get("file", path.lstrip("/"))
            full = os.path.realpath(os.path.join(self.server.root, relative))
            if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
                self.send_simple(path, 404, b"not found\n")
                return
            # Large files are streamed, never read whole.
            source = open(full, "rb")
            length = os.fstat(source.fileno()).st_size

        start = 0
        status = 200
        headers = {"Content-Type": "application/octet-stream", "Accept-Ranges": "bytes"}
        wanted = self.headers.get("Range")
        if wanted and wanted.startswith("bytes=") and wanted.endswith("-") and not step.get("ignore_range"):
            try:
                start = int(wanted[len("bytes="):-1])
            except ValueError:
                start = -1
            if start < 0 or start > length:
                self.send_simple(path, 416, b"", {"Content-Range": "bytes */%d" % length})
                return
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, length - 1, length)

        def read(offset, count):
            if source is None:
                return body[offset:offset + count]
            source.seek(offset)
            return source.read(count)

        self.record(path, status)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(length - start))
        self.end_headers()
        if self.command == "HEAD":
            return
        if "drop_after" in step:
            self.wfile.write(read(start, int(step["drop_after"])))
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        chunk = int(step.get("chunk", 1 << 20))
        delay = float(step.get("delay", 0))
        try:
            for offset in range(start, length, chunk):
                self.wfile.write(read(offset, min(chunk, length - offset)))
                if delay:
                    self.wfile.flush()
                    time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # Clients that hang up mid-body are part of the tests, not errors.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--script")
    parser.add_argument("--log")
    parser.add_argument("--tls-cert", help="serve https with this certificate (PEM)")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.tls_cert:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        # The handshake runs in the request's thread, not in accept().
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    server.daemon_threads = True
    server.root = os.path.realpath(args.root)
    server.script_path = args.script
    server.log_path = args.log
    print(server.server_address[1], flush=True)
    # Ends with the test: when standard input closes, the server stops.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
