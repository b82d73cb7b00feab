"""Runs a console at a terminal (a pty) of 33 rows and 111 columns, asks the
board's stty for its size, resizes the terminal to 20 by 70, asks again
(until it says 20 70, a few times), exits; prints the first size and the
last that the board printed, or what it showed if they did not come.

    winsize.py CONSOLE [ARGS...]
"""
import fcntl
import os
import re
import struct
import sys
import termios
import time

from pty_console import PROMPT, output, spawn


def resize(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


pid, fd = spawn(sys.argv[1:])
resize(fd, 33, 111)
# Each answer awaited before the next line: a resize makes the board's sh
# draw its prompt again, so prompts do not count the answers.
SIZE = rb"stty size\r\n(\d+ \d+)\r\n"
seen = b""
step = 0
asked = 1  # the answers asked for so far
for now in output(fd):
    if now is None:
        break
    seen = now
    sizes = len(re.findall(SIZE, seen))
    if step == 0 and PROMPT in seen:
        os.write(fd, b"stty size\r")
        step = 1
    elif step == 1 and sizes == 1 and seen.rfind(PROMPT) > seen.rfind(b"stty size"):
        # The resize, then time for it to reach the board.
        resize(fd, 20, 70)
        time.sleep(2)
        os.write(fd, b"stty size\r")
        asked = 2
        step = 2
    elif step == 2 and sizes >= asked:
        # A loaded machine may take longer: asked again, a few times.
        if re.findall(SIZE, seen)[-1] != b"20 70" and asked < 5:
            asked += 1
            time.sleep(1)
            os.write(fd, b"stty size\r")
        else:
            os.write(fd, b"exit\r")
            step = 3
os.waitpid(pid, 0)
sizes = re.findall(SIZE, seen)
# The first answer and the last.
print("%s, %s" % (sizes[0].decode(), sizes[-1].decode()) if len(sizes) >= 2 else "not two sizes: %r" % seen[-300:])
