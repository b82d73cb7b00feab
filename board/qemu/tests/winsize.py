"""Runs a console at a terminal (a pty) of 33 rows and 111 columns, asks the
board's stty for its size, resizes the terminal to 20 by 70, asks again,
exits; prints the two sizes that the board printed, or what it showed if a
prompt did not come.

    winsize.py CONSOLE [ARGS...]
"""
import fcntl
import os
import pty
import re
import select
import struct
import sys
import termios
import time

PROMPT = b"kestralo:/# "


def resize(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
resize(fd, 33, 111)
# What to do at each prompt, in turn.
steps = [b"stty size\r", None, b"stty size\r", b"exit\r"]
seen = b""
prompts = 0
while select.select([fd], [], [], 900)[0]:
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    seen += data
    while seen.count(PROMPT) > prompts and steps:
        prompts += 1
        step = steps.pop(0)
        if step is None:
            # The resize, then time for it to reach the board, then a
            # line that brings the next prompt.
            resize(fd, 20, 70)
            time.sleep(2)
            step = b"\r"
        os.write(fd, step)
os.waitpid(pid, 0)
sizes = re.findall(rb"stty size\r\n(\d+ \d+)\r\n", seen)
print(", ".join(s.decode() for s in sizes) if len(sizes) == 2 else "not two sizes: %r" % seen[-300:])
