#!/usr/bin/env python3
"""What `semhost run` writes, read back by a MIDI library that is not ours.

usage: read_back_check.py SEMHOST TAVREL_MODULE SCRATCH_DIR

Our own reader and writer agree with each other by construction, so a fault
they share (a lost End of Track tick, running status misread, a meta event
moved) would pass every test that uses them on both sides. Here mido writes
the input, mido reads the output, and the expectation is worked out below
from the input alone: channel messages pass unchanged but for the program
changes the settings match, meta and sysex stay where they were, and every
--at puts the sixteen-channel resend into track 0 after track 0's last meta
or sysex event at its tick (first at the tick when there is none), every
event of the song keeping its order.
"""
import os
import subprocess
import sys

try:
    from mido import Message, MetaMessage, MidiFile, MidiTrack
except ImportError:
    sys.exit("read_back_check: cannot import mido; run scripts/install-deps (it installs python3-mido)")

# The module's settings as the host writes them before --set: the pins'
# default texts, Channel "-1" and both programs "0".
DEFAULTS = {"Channel": -1, "Program In": 0, "Program Out": 0}
LABELS = {
    "Channel": dict([("Any", -1)] + [(str(v + 1), v) for v in range(16)]),
    "Program In": dict([("None", -2), ("Any", -1)] + [(str(v + 1), v) for v in range(128)]),
    "Program Out": dict((str(v + 1), v) for v in range(128)),
}


def setting(text):
    pin, label = text.rsplit("=", 1)
    return pin, LABELS[pin][label]


def remap(settings, channel, program):
    wanted_channel, wanted_program = settings["Channel"], settings["Program In"]
    if wanted_channel in (-1, channel) and wanted_program in (-1, program):
        return settings["Program Out"]
    return program


def absolute(track):
    """(tick, message) for every event but End of Track, and the End of Track tick."""
    events, now, end = [], 0, None
    for position, message in enumerate(track):
        now += message.time
        if message.type == "end_of_track":
            if position != len(track) - 1:
                raise ValueError("End of Track before the last event")
            end = now
        else:
            events.append((now, message.copy(time=0)))
    if end is None:
        raise ValueError("no End of Track")
    return events, end


def expected_song(song, sets, ats):
    settings = dict(DEFAULTS)
    settings.update(setting(text) for text in sets)
    timed = sorted(((int(text.split(":", 1)[0]), setting(text.split(":", 1)[1])) for text in ats),
                   key=lambda at: at[0])
    tracks = [absolute(track) for track in song.tracks]
    # The order a sequencer plays a song in: by tick, equal ticks by track,
    # then by place in the track.
    playing = sorted((tick, t, i, message) for t, (events, _) in enumerate(tracks)
                     for i, (tick, message) in enumerate(events))
    ticks = sorted({event[0] for event in playing} | {at[0] for at in timed})
    last = [0] * 16
    out = [[] for _ in tracks]
    ends = [end for _, end in tracks]
    e = a = 0
    for tick in ticks:
        def play(events):
            for _, t, _, message in events:
                if message.type == "program_change":
                    last[message.channel] = message.program
                    message = message.copy(program=remap(settings, message.channel, message.program))
                out[t].append((tick, message))

        # A change's resend follows track 0's last meta or sysex event of its
        # tick (a name, a tempo, a reset); the events before it play first.
        if a < len(timed) and timed[a][0] == tick:
            first = e
            while e < len(playing) and playing[e][0] == tick and playing[e][1] == 0:
                e += 1
            before = e
            while before > first and not (playing[before - 1][3].is_meta or playing[before - 1][3].type == "sysex"):
                before -= 1
            play(playing[first:before])
            e = before
        while a < len(timed) and timed[a][0] == tick:
            pin, value = timed[a][1]
            settings[pin] = value
            for channel in range(16):
                out[0].append((tick, Message("program_change", channel=channel,
                                             program=remap(settings, channel, last[channel]))))
            ends[0] = max(ends[0], tick)
            a += 1
        rest = []
        while e < len(playing) and playing[e][0] == tick:
            rest.append(playing[e])
            e += 1
        play(rest)
    return out, ends


def mido_song(file_type, ticks_per_beat, tracks):
    """tracks: lists of (absolute tick, message); an end_of_track among them sets the track's end."""
    song = MidiFile(type=file_type, ticks_per_beat=ticks_per_beat)
    for events in tracks:
        track, now = MidiTrack(), 0
        for tick, message in events:
            track.append(message.copy(time=tick - now))
            now = tick
        song.tracks.append(track)
    return song


def pc(tick, channel, program):
    return tick, Message("program_change", channel=channel, program=program)


def cc(tick, channel, control, value):
    return tick, Message("control_change", channel=channel, control=control, value=value)


def on(tick, channel, note, velocity=100):
    return tick, Message("note_on", channel=channel, note=note, velocity=velocity)


def off(tick, channel, note, velocity=64):
    return tick, Message("note_off", channel=channel, note=note, velocity=velocity)


def meta(tick, kind, **fields):
    return tick, MetaMessage(kind, **fields)


# Three tracks with programs 6 (wire 5) on channels 1, 2, 3, 10 and 16, so
# that Channel=Any and Channel=3 tell apart. mido writes running status for
# the runs of equal status bytes; 240, 480, 960 and 1200 hold events in more
# than one track, and 960 and 1200 are also --at ticks below.
SEVERAL_TRACKS = mido_song(1, 480, [
    [
        meta(0, "track_name", name="Conductor"),
        meta(0, "time_signature", numerator=3, denominator=4),
        meta(0, "set_tempo", tempo=600000),
        (0, Message("sysex", data=[0x7E, 0x7F, 0x09, 0x01])),
        meta(960, "marker", text="Verse"),
        pc(960, 9, 5),
        meta(960, "set_tempo", tempo=450000),
        on(960, 9, 36), on(960, 9, 42, 90), off(1080, 9, 36), off(1080, 9, 42),
        meta(1500, "text", text="fill"),
        meta(2400, "end_of_track"),
    ],
    [
        meta(0, "track_name", name="Lead"),
        pc(0, 0, 5), cc(0, 0, 7, 100), cc(0, 0, 10, 30),
        on(0, 0, 60), on(0, 0, 64), on(0, 0, 67),
        on(240, 0, 60, 0), off(240, 0, 64),
        (240, Message("pitchwheel", channel=0, pitch=1000)),
        meta(480, "marker", text="Bridge"),
        pc(480, 2, 5), on(480, 2, 72),
        (600, Message("polytouch", channel=2, note=72, value=50)),
        (600, Message("aftertouch", channel=0, value=70)),
        pc(960, 0, 6),
        off(960, 2, 72), off(960, 0, 67),
        (1200, Message("pitchwheel", channel=0, pitch=8191)),
        cc(1200, 0, 123, 0),
    ],
    [
        meta(0, "track_name", name="Bass"),
        pc(0, 1, 5), pc(0, 2, 7),
        cc(480, 1, 64, 127), on(480, 1, 40), on(480, 1, 40, 0),
        (720, Message("sysex", data=[0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00])),
        meta(720, "key_signature", key="Em"),
        pc(960, 1, 0), on(960, 1, 43, 110),
        (1200, Message("pitchwheel", channel=1, pitch=-8192)),
        pc(1200, 15, 5),
        off(1440, 1, 43),
        meta(4000, "end_of_track"),
    ],
])

# One track: format 0 keeps its one track and a division other than 480.
ONE_TRACK = mido_song(0, 96, [[
    meta(0, "track_name", name="Solo"),
    pc(0, 4, 5), pc(0, 5, 6),
    on(0, 4, 50), on(0, 5, 62),
    meta(96, "cue_marker", text="cue"),
    pc(96, 4, 127), off(96, 4, 50),
    (100, Message("sysex", data=[0x01, 0x02])),
    pc(192, 5, 5),
    off(192, 5, 62),
    meta(500, "end_of_track"),
]])

ANY_6_TO_10 = ["Channel=Any", "Program In=6", "Program Out=10"]

CASES = [
    # name, input ("demo" is examples/demo.mid), --set, --at
    ("demo untouched by the defaults", "demo", [], []),
    ("demo 6->10 on any channel, 11 from bar 2", "demo", ANY_6_TO_10, ["1920:Program Out=11"]),
    ("demo every program on channel 4 -> 128, then any channel", "demo",
     ["Channel=4", "Program In=Any", "Program Out=128"], ["3840:Channel=Any", "5000:Program In=None"]),
    ("three tracks 6->10 on any channel", "several", ANY_6_TO_10,
     ["0:Program Out=12", "960:Program Out=11", "960:Program In=Any", "1200:Channel=1", "6000:Program In=1"]),
    ("three tracks 6->10 on channel 3 only", "several", ["Channel=3", "Program In=6", "Program Out=10"],
     ["480:Program In=None", "1000:Program In=6", "1200:Channel=Any"]),
    ("one track, format 0, everything -> 1", "one", ["Program In=Any", "Program Out=1"],
     ["96:Program Out=2", "192:Channel=5"]),
]


def describe(tick, message):
    return "%d: %s" % (tick, message)


def compare(song_in, song_out, sets, ats):
    """The first difference, as text; None when there is none."""
    if (song_out.type, song_out.ticks_per_beat, len(song_out.tracks)) != \
            (song_in.type, song_in.ticks_per_beat, len(song_in.tracks)):
        return "header: format %d, %d ticks, %d tracks; expected %d, %d, %d" % (
            song_out.type, song_out.ticks_per_beat, len(song_out.tracks),
            song_in.type, song_in.ticks_per_beat, len(song_in.tracks))
    expected, ends = expected_song(song_in, sets, ats)
    for t, track in enumerate(song_out.tracks):
        try:
            got, end = absolute(track)
        except ValueError as problem:
            return "track %d: %s" % (t, problem)
        want = expected[t]
        for i in range(max(len(got), len(want))):
            g = got[i] if i < len(got) else None
            w = want[i] if i < len(want) else None
            # bytes() tells apart what == on mido messages might not, e.g. a
            # note_on with velocity 0 from a note_off.
            if g is None or w is None or g[0] != w[0] or g[1].bytes() != w[1].bytes():
                return "track %d, event %d: got %s, expected %s" % (
                    t, i, describe(*g) if g else "nothing", describe(*w) if w else "nothing")
        if end != ends[t]:
            return "track %d: End of Track at %d, expected %d" % (t, end, ends[t])
    return None


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[2])
    semhost, module, scratch = sys.argv[1:]
    demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples", "demo.mid")
    os.makedirs(scratch, exist_ok=True)
    inputs = {"demo": demo}
    for key, song in (("several", SEVERAL_TRACKS), ("one", ONE_TRACK)):
        inputs[key] = os.path.join(scratch, key + ".mid")
        song.save(inputs[key])

    passed = failed = 0
    for number, (name, key, sets, ats) in enumerate(CASES):
        out = os.path.join(scratch, "out%d.mid" % number)
        if os.path.exists(out):
            os.remove(out)
        # --extend: one change lies past its song's end, which then lasts until it.
        command = [semhost, "run", module, inputs[key], out, "--extend"]
        for text in sets:
            command += ["--set", text]
        for text in ats:
            command += ["--at", text]
        run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if run.returncode != 0 or run.stderr:
            problem = "semhost exited %d: %s" % (run.returncode, run.stderr.strip())
        else:
            try:
                problem = compare(MidiFile(inputs[key]), MidiFile(out), sets, ats)
            except (IOError, ValueError, EOFError, KeyError) as error:
                problem = "mido cannot read %s: %s" % (out, error)
        if problem:
            failed += 1
            print("FAIL %s: %s\n  command: %s" % (name, problem, " ".join(repr(part) for part in command)))
        else:
            passed += 1
            print("ok   %s" % name)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
