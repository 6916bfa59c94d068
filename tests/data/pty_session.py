#!/usr/bin/python3
"""Runs a program on a fresh pseudo-terminal (its controlling terminal) and plays a dialogue.

Usage: pty_session.py SESSION.json
SESSION: {"argv": [...], "cwd": DIR, "env": {...}, "timeout": SECONDS,
          "steps": [["expect", TEXT] | ["send", TEXT] | ["echo_off", ""]]}
Prints one JSON object: {"status": EXIT STATUS, "output": TERMINAL TEXT, "echo": ECHO ON AT THE END,
"failed": STEP THAT TIMED OUT or null}.
"""
import fcntl
import json
import os
import select
import subprocess
import sys
import termios
import time


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        session = json.load(f)
    timeout = session.get("timeout", 60)
    primary, secondary = os.openpty()

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(session["argv"], stdin=secondary, stdout=secondary, stderr=secondary,
                            cwd=session["cwd"], env=session["env"], start_new_session=True,
                            preexec_fn=take_terminal)
    output = bytearray()

    def pump(wait):
        ready, _, _ = select.select([primary], [], [], wait)
        if ready:
            try:
                output.extend(os.read(primary, 65536))
            except OSError:
                pass

    def shown():
        return bytes(output).replace(b"\r\n", b"\n")

    failed = None
    seen = 0
    for kind, text in session["steps"]:
        deadline = time.monotonic() + timeout
        if kind == "expect":
            want = text.encode()
            while shown().find(want, seen) < 0 and time.monotonic() < deadline and proc.poll() is None:
                pump(0.05)
            pump(0)
            at = shown().find(want, seen)
            if at < 0:
                failed = [kind, text]
                break
            seen = at + len(want)
        elif kind == "echo_off":
            while termios.tcgetattr(secondary)[3] & termios.ECHO and time.monotonic() < deadline:
                pump(0.01)
            if termios.tcgetattr(secondary)[3] & termios.ECHO:
                failed = [kind, text]
                break
        elif kind == "send":
            os.write(primary, text.encode())

    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        pump(0.05)
    if proc.poll() is None:
        proc.kill()
        failed = failed or ["exit", ""]
    proc.wait()
    pump(0)
    while select.select([primary], [], [], 0)[0]:
        before = len(output)
        pump(0)
        if len(output) == before:
            break
    echo = bool(termios.tcgetattr(secondary)[3] & termios.ECHO)
    text = shown().decode("utf-8", errors="replace")
    print(json.dumps({"status": proc.returncode, "output": text, "echo": echo, "failed": failed}))


if __name__ == "__main__":
    main()
