#!/usr/bin/env python3
"""The HTTP(S) server the download tests start on 127.0.0.1.

Prints "PORT <number>" once it listens and serves until stdin closes (the
test ends) or it is terminated. Paths:

  /hello.txt           200 with a short text
  /big/N               N bytes, with a Content-Length
  /stream/N            N bytes without a length (connection closes at the end)
  /redirect            302 to /hello.txt
  /redirect-loop       302 to itself
  /redirect-to?URL     302 to the URL given after "?"
  /slow                announces 10 bytes, sends 1, then waits (timeouts)
  /hold                like /slow, but counts as held while it waits
  /wait-hold           answers "held" once a /hold request is waiting
  /gate/N              answers once N requests wait at the gate at the same time
  /header              echoes the X-Ruk request header in the body
  anything else        404
"""
import http.server
import ssl
import sys
import threading

RELEASE = threading.Event()  # set when the server shuts down
HELD = threading.Condition()
held_count = 0
GATE = threading.Condition()
gate_count = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body=b"", headers=None, length=True):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def redirect(self, where):
        self.reply(302, b"moved\n", {"Location": where})

    def wait_after_first_byte(self, count_as_held):
        global held_count
        self.send_response(200)
        self.send_header("Content-Length", "10")
        self.end_headers()
        self.wfile.write(b"x")
        self.wfile.flush()
        if count_as_held:
            with HELD:
                held_count += 1
                HELD.notify_all()
        RELEASE.wait(60)

    def gate(self, n):
        global gate_count
        with GATE:
            gate_count += 1
            GATE.notify_all()
            reached = GATE.wait_for(lambda: gate_count >= n, timeout=20)
        self.reply(200 if reached else 503, b"together\n" if reached else b"alone\n")

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/hello.txt":
            self.reply(200, b"Hello from the loopback server.\n")
        elif path.startswith("/big/"):
            self.reply(200, b"b" * int(path[5:]))
        elif path.startswith("/stream/"):
            self.close_connection = True
            self.reply(200, b"s" * int(path[8:]), length=False)
        elif path == "/redirect":
            self.redirect("/hello.txt")
        elif path == "/redirect-loop":
            self.redirect("/redirect-loop")
        elif path == "/redirect-to":
            self.redirect(query)
        elif path == "/slow":
            self.wait_after_first_byte(False)
        elif path == "/hold":
            self.wait_after_first_byte(True)
        elif path == "/wait-hold":
            with HELD:
                held = HELD.wait_for(lambda: held_count > 0, timeout=20)
            self.reply(200 if held else 503, b"held\n" if held else b"no hold\n")
        elif path.startswith("/gate/"):
            self.gate(int(path[6:]))
        elif path == "/header":
            self.reply(200, (self.headers.get("X-Ruk") or "").encode())
        else:
            self.reply(404, b"not here\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT", server.server_address[1], flush=True)
    sys.stdin.read()  # the test closes our stdin when it is done
    RELEASE.set()
    server.shutdown()


if __name__ == "__main__":
    main()
