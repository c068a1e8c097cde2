#!/usr/bin/python3
"""The remap as a mido script: program 6 to 10 on any channel, read and saved.
The baseline for the host's speed on a MIDI file.

  remap_with_mido.py IN.mid OUT.mid
"""
import sys

import mido

song = mido.MidiFile(sys.argv[1])
for track in song.tracks:
    for message in track:
        if message.type == "program_change" and message.program == 5:
            message.program = 9
song.save(sys.argv[2])
