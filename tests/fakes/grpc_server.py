#!/usr/bin/env python3
"""A scriptable quorvane.v1 test server over grpcio.

Every method path answers from a queue of scripted raw replies (message bytes, final
status, delays) and records what it received: path, request bytes, metadata and whether a
deadline came with the call. The test drives it through the control service
"/qvtest.Control/<Method>" whose requests and replies are JSON:

  Script   {"path": "/quorvane.v1.SearchService/Query", "replies": [reply, ...]}
           appends replies for that path; each call takes the next one.
  Calls    -> [{"path", "request" (hex), "metadata": [[key, value], ...], "deadline"}, ...]
  Reset    forgets scripts and recorded calls.
  Shutdown stops the server.

A reply is an object with optional keys:
  messages    list of hex strings, sent in order
  fill        [field, total]: one more message of exactly `total` bytes holding one
              length-delimited field `field`
  code        final status code (default 0), details: its message
  head_delay  seconds to wait before anything is sent
  send_head   send the reply's head at once (after head_delay), before any message
  gap         seconds to wait before each message

The server implements exactly the calls of our .proto files (compiled at start by
quorvane_pb); another path answers UNIMPLEMENTED from grpcio itself, and a call of ours without a
scripted reply answers UNIMPLEMENTED with a message naming the path. A recorded call also tells
whether the client abandoned it ("abandoned") before its reply was complete. Started as
`grpc_server.py [port]`; prints "PORT <port> PID <pid>" once it listens on 127.0.0.1, and exits when
its parent process goes away. From Python tests, `FakeQuorvaneService` runs it as a subprocess.
"""
import json
import os
import subprocess
import sys
import threading
import time
from concurrent import futures

import grpc

import quorvane_pb

CODES = {c.value[0]: c for c in grpc.StatusCode}
CONTROL = "/qvtest.Control/"


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def filled_message(field, total):
    key = varint((field << 3) | 2)
    for body in range(total, -1, -1):
        candidate = len(key) + len(varint(body)) + body
        if candidate == total:
            return key + varint(body) + b"x" * body
    raise ValueError("cannot fill %d bytes" % total)


def wait(context, seconds):
    """Sleeps unless the call ends first; True when the call is still active."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not context.is_active():
            return False
        time.sleep(0.01)
    return context.is_active()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}
        self.calls = []

    def reset(self):
        with self.lock:
            self.scripts.clear()
            self.calls.clear()


class Handler(grpc.GenericRpcHandler):
    def __init__(self, state, stop):
        self.state = state
        self.stop = stop
        self.paths = set(quorvane_pb.load().methods)

    def service(self, details):
        if details.method.startswith(CONTROL):
            return grpc.unary_unary_rpc_method_handler(self.control(details.method[len(CONTROL):]))
        path = details.method
        if path not in self.paths:
            return None

        def scripted(request, context):
            return self.scripted(path, request, context)

        return grpc.unary_stream_rpc_method_handler(scripted)

    def control(self, method):
        def handle(request, context):
            body = json.loads(request.decode() or "null")
            if method == "Script":
                with self.state.lock:
                    self.state.scripts.setdefault(body["path"], []).extend(body["replies"])
                return b"{}"
            if method == "Calls":
                with self.state.lock:
                    return json.dumps(self.state.calls).encode()
            if method == "Reset":
                self.state.reset()
                return b"{}"
            if method == "Shutdown":
                self.stop.set()
                return b"{}"
            context.abort(grpc.StatusCode.UNIMPLEMENTED, "unknown control method")

        return handle

    def scripted(self, path, request, context):
        remaining = context.time_remaining()
        metadata = [[m.key, m.value if isinstance(m.value, str) else m.value.hex()]
                    for m in context.invocation_metadata()]
        call = {
            "path": path,
            "request": request.hex(),
            "metadata": metadata,
            # Without a deadline the remaining time reads as effectively infinite.
            "deadline": remaining is not None and remaining < 1e6,
            "abandoned": False,
        }
        with self.state.lock:
            self.state.calls.append(call)
            queue = self.state.scripts.get(path)
            reply = queue.pop(0) if queue else None
        if reply is None:
            context.abort(grpc.StatusCode.UNIMPLEMENTED, "no scripted reply for " + path)
        if not wait(context, reply.get("head_delay", 0)):
            call["abandoned"] = True
            return
        if reply.get("send_head"):
            context.send_initial_metadata(())
        messages = [bytes.fromhex(m) for m in reply.get("messages", [])]
        if "fill" in reply:
            messages.append(filled_message(*reply["fill"]))
        for message in messages:
            if not wait(context, reply.get("gap", 0)):
                call["abandoned"] = True
                return
            yield message
        code = reply.get("code", 0)
        if code:
            context.set_code(CODES[code])
            context.set_details(reply.get("details", ""))


class FakeQuorvaneService:
    """Runs this server in a subprocess; use as a context manager.

        with FakeQuorvaneService() as svc:
            svc.script("/quorvane.v1.SearchService/Query", [{"messages": ["1805"]}])
            ... QuorvaneClient(grpc_url=svc.url) ...
            assert svc.calls()[0]["request"] == "..."
    """

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__)], stdout=subprocess.PIPE, text=True)
        fields = self.process.stdout.readline().split()
        self.port = int(fields[1])
        self.url = "http://127.0.0.1:%d" % self.port
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % self.port)

    def _control(self, method, body=None):
        reply = self.channel.unary_unary(CONTROL + method)(json.dumps(body).encode(), timeout=10)
        return json.loads(reply.decode())

    def script(self, path, replies):
        self._control("Script", {"path": path, "replies": replies})

    def reply(self, path, *messages, **options):
        """Scripts one reply of protobuf messages (or raw bytes) with the options of a reply."""
        hexed = [m.hex() if isinstance(m, bytes) else m.SerializeToString().hex() for m in messages]
        self.script(path, [dict(options, messages=hexed)])

    def requests(self, path):
        """The requests recorded on `path`, decoded as that call's protobuf request message."""
        cls = quorvane_pb.load().methods[path][0]
        return [cls.FromString(bytes.fromhex(c["request"])) for c in self.calls() if c["path"] == path]

    def calls(self):
        return self._control("Calls")

    def reset(self):
        self._control("Reset")

    def close(self):
        try:
            self._control("Shutdown")
        except grpc.RpcError:
            pass
        self.channel.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    stop = threading.Event()
    state = State()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32),
                         options=[("grpc.max_receive_message_length", 16 * 1024 * 1024),
                                  ("grpc.max_send_message_length", -1)])
    server.add_generic_rpc_handlers((Handler(state, stop),))
    port = server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    print("PORT %d PID %d" % (port, os.getpid()), flush=True)
    parent = os.getppid()
    while not stop.wait(0.2):
        if os.getppid() != parent:
            break
    server.stop(0).wait(10)
    # Ends without the interpreter's teardown. This process is not under test, and its exit, with
    # grpcio's threads and protobuf's classes about, leaves blocks behind that the leak check of
    # every process under scripts/sanitize reports now and then.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
