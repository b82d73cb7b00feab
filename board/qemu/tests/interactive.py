"""Runs a console at a terminal (a pty) and, at its first prompt, sends one
line; prints the console's exit status, or what it showed if no prompt came.

    interactive.py LINE CONSOLE [ARGS...]
"""
import os
import pty
import select
import sys

PROMPT = b"kestralo:/# "

pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
seen, sent = b"", False
while select.select([fd], [], [], 900)[0]:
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
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
print(status if sent else "no prompt: %r" % seen[-200:])
