#!/usr/bin/env python3
"""A hook that the end-to-end test registers beside kivo's, to see what the host passes.

  hook_probe.py LOG [--block-once FLAG]

Each run appends one JSON line to LOG: its arguments, the kind of its standard input, the
payload and its size in bytes, its working directory, its environment and the executable of the
process that started it (the host itself when the hook is in exec form, a shell otherwise). With --block-once, a stop
that is not already continuing (stop_hook_active false) while FLAG exists removes FLAG and blocks
the stop once, so the host continues the turn and runs the Stop hooks again.
"""

import json
import os
import stat
import sys


def stdin_kind():
    try:
        mode = os.fstat(0).st_mode
    except OSError as error:
        return f"unavailable: {error.strerror}"
    if stat.S_ISFIFO(mode):
        return "pipe"
    if stat.S_ISSOCK(mode):
        return "socket"
    if stat.S_ISREG(mode):
        return "file"
    if stat.S_ISCHR(mode):
        return "tty" if os.isatty(0) else "character device"
    return "other"


def parent_executable():
    try:
        return os.readlink(f"/proc/{os.getppid()}/exe")
    except OSError as error:
        return f"unavailable: {error.strerror}"


def main():
    log = sys.argv[1]
    flag = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--block-once" else None
    kind = stdin_kind()
    raw = sys.stdin.buffer.read().decode("utf-8", "replace")
    try:
        payload = json.loads(raw)
    except ValueError:
        payload = None
    blocked = False
    stop = isinstance(payload, dict) and payload.get("hook_event_name") == "Stop"
    active = stop and payload.get("stop_hook_active") is True
    if flag and stop and not active and os.path.exists(flag):
        os.remove(flag)
        blocked = True
    entry = {"argv": sys.argv[1:], "stdin_kind": kind, "stdin_bytes": len(raw.encode()),
             "payload": payload, "cwd": os.getcwd(), "env": dict(os.environ),
             "parent": parent_executable(), "blocked": blocked}
    # The payload can carry a reply of several MiB; keep each record one whole line.
    with open(log, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")
    if blocked:
        print(json.dumps({"decision": "block", "reason": "kivo-e2e-continue: one more reply, please"}))


if __name__ == "__main__":
    main()
