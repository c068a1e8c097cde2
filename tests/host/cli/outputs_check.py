#!/usr/bin/env python3
"""`semhost run` on a module with a byte and an integer setting and two MIDI outputs, read back by mido.

usage: outputs_check.py SPLITTER_MODULE SCRATCH_DIR COMMAND...   (COMMAND: semhost, or the emulator and semhost.exe)

The splitter (tests/host/modules/splitter_module.c) sends notes from its
split point on to its second MIDI output, transposed, and everything else to
its first. mido writes the song and reads both outputs: the low notes and the
controller in OUTPUT, the high ones in the --output file, each with the
song's meta events and ticks, and a split point out of a byte's range
refused. Natively and under Wine alike (SCRATCH_DIR relative to the
working directory, which Wine can open).
"""
import os
import subprocess
import sys

try:
    from mido import Message, MetaMessage, MidiFile, MidiTrack
except ImportError:
    sys.exit("outputs_check: cannot import mido; run scripts/install-deps (it installs python3-mido)")

module, scratch, command = sys.argv[1], sys.argv[2], sys.argv[3:]
os.makedirs(scratch, exist_ok=True)
song, low, high = (os.path.join(scratch, name) for name in ("in.mid", "low.mid", "high.mid"))

events = [(0, MetaMessage("track_name", name="Split")), (0, Message("note_on", note=60, velocity=90)),
          (0, Message("note_on", note=70, velocity=90)), (10, Message("control_change", channel=2, control=7, value=99)),
          (480, Message("note_on", note=70, velocity=0)), (480, Message("note_on", note=60, velocity=0))]
track, now = MidiTrack(), 0
for tick, message in events:
    track.append(message.copy(time=tick - now))
    now = tick
written = MidiFile(type=0, ticks_per_beat=480)
written.tracks.append(track)
written.save(song)


def absolute(path):
    now, out = 0, []
    for message in MidiFile(path).tracks[0]:
        now += message.time
        if message.type != "end_of_track":
            out.append((now, message.copy(time=0)))
    return out


failures = 0


def check(name, got, expected):
    global failures
    if got == expected:
        print(f"ok   {name}")
    else:
        failures += 1
        print(f"FAIL {name}: got {got}, expected {expected}")


done = subprocess.run(command + ["run", module, song, low, "--set", "Split=64", "--set", "Transpose=-12",
                                 "--output", "High Out=" + high], capture_output=True, text=True)
check("status and stderr", (done.returncode, [l for l in done.stderr.splitlines() if "fixme:" not in l]), (0, []))
name = (0, MetaMessage("track_name", name="Split", time=0))
check("the first MIDI output", absolute(low) if done.returncode == 0 else None,
      [name, (0, Message("note_on", note=60, velocity=90)),
       (10, Message("control_change", channel=2, control=7, value=99)), (480, Message("note_on", note=60, velocity=0))])
check("the second MIDI output", absolute(high) if done.returncode == 0 else None,
      [name, (0, Message("note_on", note=58, velocity=90)), (480, Message("note_on", note=58, velocity=0))])
refused = subprocess.run(command + ["run", module, song, os.path.join(scratch, "refused.mid"), "--set", "Split=256"],
                         capture_output=True, text=True)
check("a byte out of range", (refused.returncode, [l for l in refused.stderr.splitlines() if "fixme:" not in l]),
      (2, ['semhost: --set "Split=256": pin "Split" takes a byte value, a whole number from 0 to 255, not "256"']))
print(f"{4 - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
