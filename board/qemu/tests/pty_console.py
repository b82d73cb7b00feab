"""A console run at a pseudo-terminal, for the tests that type at it."""
import os
import pty
import select

PROMPT = b"kestralo:/# "


def spawn(argv):
    """Starts argv at a new pty; returns its pid and the terminal's end."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    return pid, fd


def output(fd, wait=lambda: 900):
    """Yields all the console has printed so far after each read, or None
    when it printed nothing for wait() seconds; ends when it closes the
    terminal."""
    seen = b""
    while True:
        if not select.select([fd], [], [], wait())[0]:
            yield None
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:
            return
        if not data:
            return
        seen += data
        yield seen


def exit_status(pid):
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
