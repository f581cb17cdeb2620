#!/usr/bin/env python3
"""A raw HTTP/2 server that answers gRPC calls with broken replies a real gRPC server never
sends. The fault is chosen by the call's request message: its field 1 text (the query of
Query, the context of GetCacheDistill) names one of

  partial   one whole message, then the first bytes of another, then status OK trailers
  partialprefix  the same, cut inside the second message's length prefix
  nostatus  one whole message and the end of the body, without any trailers
  reset     three whole messages, then the connection is closed
  http404   an HTTP 404 answer that is not gRPC at all
  http503   an HTTP 503 answer that is not gRPC at all
  gzip      one gzip-compressed message, an encoding the client never accepts, and
            status OK trailers
  ok        one whole message and status OK trailers, to show the
            server itself works

Started as `h2_fault_server.py [--hold SECONDS]`: with --hold, every connection waits that long
before the server's first SETTINGS frame, so the client's connection takes that long to be made.
Prints "PORT <port> PID <pid>" once it listens on 127.0.0.1 and exits when its parent process
goes away. From Python tests, `H2FaultServer` runs it as a subprocess.
"""
import gzip
import os
import socket
import struct
import subprocess
import sys
import threading
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def header_block(pairs):
    """Literal header fields without indexing, no Huffman coding (lengths below 127)."""
    out = bytearray()
    for name, value in pairs:
        out += b"\x00" + bytes([len(name)]) + name.encode() + bytes([len(value)]) + value.encode()
    return bytes(out)


def grpc_message(body):
    return b"\x00" + struct.pack(">I", len(body)) + body


ENTRY = b"\x78\x05"  # an unknown field 15: decodes as any reply message


def respond(conn, stream, mode):
    head = header_block([(":status", "200"), ("content-type", "application/grpc")])
    ok_trailers = header_block([("grpc-status", "0")])
    if mode in ("http404", "http503"):
        conn.sendall(frame(HEADERS, END_HEADERS | END_STREAM, stream,
                           header_block([(":status", mode[4:]), ("content-type", "text/html")])))
        return True
    if mode == "gzip":
        head = header_block([(":status", "200"), ("content-type", "application/grpc"), ("grpc-encoding", "gzip")])
    conn.sendall(frame(HEADERS, END_HEADERS, stream, head))
    if mode == "gzip":
        body = gzip.compress(ENTRY)
        conn.sendall(frame(DATA, 0, stream, b"\x01" + struct.pack(">I", len(body)) + body))
        conn.sendall(frame(HEADERS, END_HEADERS | END_STREAM, stream, ok_trailers))
    elif mode == "partial":
        conn.sendall(frame(DATA, 0, stream, grpc_message(ENTRY) + grpc_message(ENTRY * 2)[:7]))
        conn.sendall(frame(HEADERS, END_HEADERS | END_STREAM, stream, ok_trailers))
    elif mode == "partialprefix":
        conn.sendall(frame(DATA, 0, stream, grpc_message(ENTRY) + grpc_message(ENTRY)[:3]))
        conn.sendall(frame(HEADERS, END_HEADERS | END_STREAM, stream, ok_trailers))
    elif mode == "nostatus":
        conn.sendall(frame(DATA, END_STREAM, stream, grpc_message(ENTRY)))
    elif mode == "reset":
        conn.sendall(frame(DATA, 0, stream, grpc_message(ENTRY) * 3))
        conn.shutdown(socket.SHUT_RDWR)
        return False
    else:
        conn.sendall(frame(DATA, 0, stream, grpc_message(ENTRY)))
        conn.sendall(frame(HEADERS, END_HEADERS | END_STREAM, stream, ok_trailers))
    return True


def field1_text(message):
    if len(message) >= 2 and message[0] == 0x0A:
        return message[2:2 + message[1]].decode(errors="replace")
    return "ok"


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise ConnectionError
        buf += chunk
    return buf


def serve(conn, hold):
    try:
        if read_exact(conn, len(PREFACE)) != PREFACE:
            return
        time.sleep(hold)
        conn.sendall(frame(SETTINGS, 0, 0))
        bodies = {}
        while True:
            head = read_exact(conn, 9)
            length = struct.unpack(">I", b"\x00" + head[:3])[0]
            kind, flags, stream = head[3], head[4], struct.unpack(">I", head[5:])[0] & 0x7FFFFFFF
            payload = read_exact(conn, length)
            if kind == SETTINGS and not flags & ACK:
                conn.sendall(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                conn.sendall(frame(PING, ACK, 0, payload))
            elif kind == DATA:
                bodies[stream] = bodies.get(stream, b"") + payload
                if payload:
                    conn.sendall(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))))
            if kind in (DATA, HEADERS) and flags & END_STREAM:
                body = bodies.pop(stream, b"")
                if not respond(conn, stream, field1_text(body[5:])):
                    return
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


def main():
    hold = float(sys.argv[2]) if sys.argv[1:2] == ["--hold"] else 0.0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d PID %d" % (listener.getsockname()[1], os.getpid()), flush=True)
    parent = os.getppid()

    def watch():
        while True:
            threading.Event().wait(0.2)
            if os.getppid() != parent:
                os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, hold), daemon=True).start()


class H2FaultServer:
    """Runs this server in a subprocess; use as a context manager. `url` is its address."""

    def __init__(self, hold=None):
        args = ["--hold", str(hold)] if hold is not None else []
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), *args], stdout=subprocess.PIPE,
                                        text=True)
        self.url = "http://127.0.0.1:%d" % int(self.process.stdout.readline().split()[1])

    def close(self):
        self.process.terminate()
        self.process.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    main()
