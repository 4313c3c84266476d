#!/usr/bin/env python3
"""A stand-in for llama-server in tests. It takes llama-server's arguments
(only --port is used) after options of its own:

  --noise BYTES    first writes this many bytes of log lines to stderr
  --say TEXT       then writes TEXT to stderr and exits with --exit-code
  --hold FILE      answers 503 "Loading model", as llama-server does while it
                   loads, until FILE exists
  --die FILE       once FILE exists, writes its text to stderr and exits 3

Otherwise it answers GET /health with {"status":"ok"} and any POST under
/v1/ with a small chat completion, until it is killed.
"""
import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser(add_help=False)
parser.add_argument("--noise", type=int, default=0)
parser.add_argument("--say")
parser.add_argument("--exit-code", type=int, default=1)
parser.add_argument("--hold")
parser.add_argument("--die")
parser.add_argument("--port", type=int, required=True)
options, _ = parser.parse_known_args()

line = b"load: filler line of a chatty server's log output\n"
for _ in range(options.noise // len(line)):
    sys.stderr.buffer.write(line)
if options.say is not None:
    sys.stderr.write(options.say + "\n")
    sys.stderr.flush()
    sys.exit(options.exit_code)


def loading():
    return options.hold is not None and not os.path.exists(options.hold)


def watch_for_death():
    while not os.path.exists(options.die):
        time.sleep(0.01)
    with open(options.die) as f:
        sys.stderr.write(f.read())
    sys.stderr.flush()
    os._exit(3)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer_loading(self):
        self.answer(503, {"error": {"code": 503, "message": "Loading model", "type": "unavailable_error"}})

    def do_GET(self):
        if loading():
            self.answer_loading()
        elif self.path == "/health":
            self.answer(200, {"status": "ok"})
        else:
            self.answer(404, {"error": {"code": 404, "message": "File Not Found"}})

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if loading():
            self.answer_loading()
        else:
            self.answer(200, {"object": "chat.completion", "choices": [
                {"index": 0, "message": {"role": "assistant", "content": "ready"}, "finish_reason": "stop"}]})

    def log_message(self, *args):
        pass


if options.die is not None:
    threading.Thread(target=watch_for_death, daemon=True).start()
ThreadingHTTPServer(("127.0.0.1", options.port), Handler).serve_forever()
