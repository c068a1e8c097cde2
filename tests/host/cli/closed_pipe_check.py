#!/usr/bin/env python3
"""`semhost run` whose standard output has no reader: one line, status 2, OUTPUT untouched.

usage: closed_pipe_check.py MODULE SONG OUTPUT COMMAND...   (COMMAND: semhost, or the emulator and semhost.exe)

The pipe's reading end is closed before semhost starts, so that the few bytes
of a summary cannot slip into the pipe's buffer first: the same whatever the
load. Under Wine, where pipes are the host system's, the line must read as
natively.
"""
import os
import subprocess
import sys

module, song, output, command = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
expected = "semhost: standard output: cannot write: Broken pipe"
failures = 0
for options in (["--json"], ["--trace"], ["--json", "--trace"]):
    with open(output, "wb") as kept:
        kept.write(b"keep")
    reader, writer = os.pipe()
    os.close(reader)
    done = subprocess.run(command + ["run", module, song, output] + options, stdout=writer, stderr=subprocess.PIPE)
    os.close(writer)
    lines = [line for line in done.stderr.decode("utf-8", "replace").splitlines() if "fixme:" not in line]
    with open(output, "rb") as kept:
        left = kept.read()
    if done.returncode != 2 or lines != [expected] or left != b"keep":
        failures += 1
        print(f"FAIL {' '.join(options)}: status {done.returncode}, stderr {lines}, OUTPUT {left[:8]!r}")
    else:
        print(f"ok   {' '.join(options)}")
print(f"{3 - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
