#!/usr/bin/env python3
"""A stand-in for the model API that the plugin host talks to, for the end-to-end test.

It listens on 127.0.0.1 only, on a free port that it writes to --port-file once it accepts
connections, and it never opens a connection of its own. POST /v1/messages gets a minimal
assistant reply (streamed as server-sent events when the request asks for "stream": true);
every other request gets a harmless empty answer. Pointed at as the host's proxy, it refuses
every tunnel (CONNECT) and records it, so traffic meant for anywhere else shows in its log. Each request is appended to --log as one
JSON line (method, path, body), so the test can see what the model was sent.

The reply is --reply-bytes long, or as long as the prompt asks with "reply-bytes=<n>" in the
text that the request adds. When --rearm-marker is given, the first request whose text holds
it first writes --rearm-content to --rearm-file: the test uses that to change the sentinel
between two stops of one turn, while the host waits for the model.

It stops by itself after --lifetime seconds, or as soon as the process that started it is gone.
"""

import argparse
import http.server
import json
import os
import re
import threading
import time

CHUNK = 64 * 1024
FILLER = "kivo e2e reply. "


def new_input_text(body):
    """The text of the messages after the last assistant message of a Messages API request:
    what this request adds to the conversation (a prompt, or a hook's feedback), or ''."""
    messages = body.get("messages") if isinstance(body, dict) else None
    if not isinstance(messages, list):
        return ""
    fresh = []
    for message in reversed(messages):
        if not isinstance(message, dict) or message.get("role") == "assistant":
            break
        fresh.append(message.get("content"))
    return "\n".join(text_of(content) for content in reversed(fresh))


def text_of(content):
    """Every string in a message's content, however deeply its blocks nest."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(text_of(item) for item in content)
    if isinstance(content, dict):
        return "\n".join(text_of(content[key]) for key in ("text", "content") if key in content)
    return ""


def reply_text(length):
    text = "ok " + FILLER * (max(length, 0) // len(FILLER) + 1)
    return text[: max(length, 2)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kivo-e2e-mock"

    def log_message(self, *args):
        pass  # the request log is the record; nothing on stderr per request

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return raw.decode("utf-8", "replace")

    def record(self, body):
        entry = {"method": self.command, "path": self.path, "body": body}
        line = json.dumps(entry) + "\n"
        with self.server.log_lock, open(self.server.options.log, "a", encoding="utf-8") as log:
            log.write(line)

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("request-id", "req_kivo_e2e")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record(None)
        self.send_json(200, {})

    def do_CONNECT(self):
        # A tunnel asked of us as a proxy is traffic meant for another host: refuse it, keep it
        # on record, and never connect anywhere.
        self.record(None)
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_HEAD(self):
        self.record(None)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        path = self.path.split("?", 1)[0]
        if path.endswith("/count_tokens"):
            self.send_json(200, {"input_tokens": 1})
            return
        if path != "/v1/messages" or not isinstance(body, dict):
            self.send_json(200, {})
            return
        text = new_input_text(body)
        self.rearm_if_asked(text)
        asked = re.search(r"reply-bytes=(\d+)", text)
        reply = reply_text(int(asked.group(1)) if asked else self.server.options.reply_bytes)
        model = body.get("model") if isinstance(body.get("model"), str) else "mock-model"
        if body.get("stream"):
            self.stream(model, reply)
        else:
            self.send_json(200, message(model, [{"type": "text", "text": reply}], "end_turn"))

    def rearm_if_asked(self, text):
        options = self.server.options
        if not options.rearm_marker or options.rearm_marker not in text:
            return
        with self.server.log_lock:
            if self.server.rearmed:
                return
            self.server.rearmed = True
            with open(options.rearm_file + ".tmp", "w", encoding="utf-8") as out:
                out.write(options.rearm_content)
            os.replace(options.rearm_file + ".tmp", options.rearm_file)

    def stream(self, model, reply):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.send_header("request-id", "req_kivo_e2e")
        self.end_headers()
        self.close_connection = True

        def event(kind, data):
            data["type"] = kind
            self.wfile.write(f"event: {kind}\ndata: {json.dumps(data)}\n\n".encode())

        start = message(model, [], None)
        event("message_start", {"message": start})
        event("content_block_start", {"index": 0, "content_block": {"type": "text", "text": ""}})
        for at in range(0, len(reply), CHUNK):
            delta = {"type": "text_delta", "text": reply[at : at + CHUNK]}
            event("content_block_delta", {"index": 0, "delta": delta})
        event("content_block_stop", {"index": 0})
        usage = {"output_tokens": max(1, len(reply) // 4)}
        event("message_delta", {"delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                "usage": usage})
        event("message_stop", {})
        self.wfile.flush()


def message(model, content, stop_reason):
    return {
        "id": "msg_kivo_e2e",
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": content,
        "stop_reason": stop_reason,
        "stop_sequence": None,
        "usage": {"input_tokens": 1, "output_tokens": 1,
                  "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0},
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--reply-bytes", type=int, default=2)
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--rearm-marker", default="")
    parser.add_argument("--rearm-file", default="")
    parser.add_argument("--rearm-content", default="")
    options = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.options = options
    server.log_lock = threading.Lock()
    server.rearmed = False
    with open(options.port_file + ".tmp", "w", encoding="utf-8") as out:
        out.write(str(server.server_address[1]))
    os.replace(options.port_file + ".tmp", options.port_file)

    parent = os.getppid()
    deadline = time.monotonic() + options.lifetime

    def watchdog():
        while time.monotonic() < deadline and os.getppid() == parent:
            time.sleep(0.2)
        server.shutdown()

    threading.Thread(target=watchdog, daemon=True).start()
    server.serve_forever(poll_interval=0.2)
    server.server_close()


if __name__ == "__main__":
    main()
