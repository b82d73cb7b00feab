"""Runs a console at a terminal (a pty) and, at its first prompt, sends one
line; prints the console's exit status, or what it showed if no prompt came.
With ESCAPE_AFTER=SECONDS, that long after the line it types the escape,
Ctrl-].

    interactive.py LINE CONSOLE [ARGS...]
"""
import os
import pty
import select
import sys
import time

PROMPT = b"kestralo:/# "

pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
seen, sent = b"", False
escape_at = None
while True:
    timeout = 900 if escape_at is None else max(0, escape_at - time.monotonic())
    if not select.select([fd], [], [], timeout)[0]:
        if escape_at is None:
            break
        os.write(fd, b"\x1d")
        escape_at = None
        continue
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    seen += data
    if not sent and PROMPT in seen:
        os.write(fd, sys.argv[1].encode() + b"\r")
        sent = True
        if "ESCAPE_AFTER" in os.environ:
            escape_at = time.monotonic() + float(os.environ["ESCAPE_AFTER"])
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
print(status if sent else "no prompt: %r" % seen[-200:])
