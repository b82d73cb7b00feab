"""Runs a console at a terminal (a pty) and, at its first prompt, sends one
line; prints the console's exit status, or what it showed if no prompt came.
With ESCAPE_AFTER=SECONDS, that long after the line it types the escape,
Ctrl-].

    interactive.py LINE CONSOLE [ARGS...]
"""
import os
import sys
import time

from pty_console import PROMPT, exit_status, output, spawn

pid, fd = spawn(sys.argv[2:])
seen, sent = b"", False
escape_at = None
for now in output(fd, lambda: 900 if escape_at is None else max(0, escape_at - time.monotonic())):
    if now is None:
        if escape_at is None:
            break
        os.write(fd, b"\x1d")
        escape_at = None
        continue
    seen = now
    if not sent and PROMPT in seen:
        os.write(fd, sys.argv[1].encode() + b"\r")
        sent = True
        if "ESCAPE_AFTER" in os.environ:
            escape_at = time.monotonic() + float(os.environ["ESCAPE_AFTER"])
status = exit_status(pid)
print(status if sent else "no prompt: %r" % seen[-200:])
