/*
 * Checks the MIDI file library from two sides: smf::read and smf::write on a whole Song, and the
 * streaming File, TrackCursor, Merge and Writer on single events. Small helpers build files byte
 * by byte, and tables pair those bytes with the song, the error and its offset, or the warnings
 * they must give. copyThrough and firstError drive the streaming side from a buffer of the file's
 * exact size. The expected offsets follow from the layout the helpers produce, so a change to a
 * helper moves them. smf::read without options is strict, while a default ReadOptions is lenient.
 */
#include "host/midi/midi_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/host/support/song.h"

namespace smf {

// Readable failure output instead of gtest's raw object bytes.
void PrintTo(const Event& event, std::ostream* os) {
    // Indexed by the numeric value of Event::Kind, so the order of these words must follow the
    // order of its enumerators.
    static const char* kinds[] = {"channel", "sysex", "meta"};
    *os << "{" << event.tick << " " << kinds[static_cast<int>(event.kind)];
    for (uint8_t byte : event.data) {
        char text[4];
        std::snprintf(text, sizeof text, " %02X", byte);
        *os << text;
    }
    *os << "}";
}

// Both PrintTo functions stand in namespace smf because gtest finds them by argument-dependent
// lookup, in the namespace of the printed type. Moved into the anonymous namespace below, they
// would be passed over.
void PrintTo(const Song& song, std::ostream* os) {
    *os << "format " << song.format << " division " << song.division;
    for (const Track& track : song.tracks) {
        *os << "\n  track end " << track.endTick << ":";
        for (const Event& event : track.events) {
            *os << " ";
            PrintTo(event, os);
        }
    }
}

}  // namespace smf

namespace {

using Bytes = std::vector<uint8_t>;
using smf::Event;
using smf::Song;
using smf::Track;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the lowest count bytes of value, highest first, as MIDI files store their numbers:
// be(480, 2) shifts by 8 and then by 0 and gives 0x01 0xE0. Bits above those bytes are dropped
// without notice.
Bytes be(uint32_t value, int count) {
    Bytes out;
    for (int shift = (count - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
    return out;
}

// The length field is taken from the body, so a chunk built here is consistent. Cases that need a
// false length put text(), be() and the body together by hand. The id must have at least four
// characters, since exactly four are copied.
Bytes chunk(const char* id, const Bytes& body) {
    return Bytes(id, id + 4) + be(static_cast<uint32_t>(body.size()), 4) + body;
}

// Gives 14 bytes: 8 of chunk header and three 16-bit fields, at offsets 8, 10 and 12. Those are
// the offsets the bad header cases expect.
Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
    return chunk("MThd", be(format, 2) + be(tracks, 2) + be(division, 2));
}

// The header counts the bodies given here. Files whose header should disagree with the track
// chunks call header() themselves.
Bytes smfFile(uint16_t format, uint16_t division, const std::vector<Bytes>& bodies) {
    Bytes out = header(format, static_cast<uint16_t>(bodies.size()), division);
    for (const Bytes& body : bodies) out = out + chunk("MTrk", body);
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Carries its own delta time of 0 in front, so appended to a body it ends the track at the tick of
// the last event.
const Bytes eot = {0x00, 0xFF, 0x2F, 0x00};

Event channel(uint32_t tick, Bytes data) { return Event{tick, Event::Kind::channel, std::move(data)}; }

// The data keeps the lead byte, 0xF0 or 0xF7, and leaves out the length that follows it in the
// file. A message sent in packets becomes one event per packet, so a terminating 0xF7 is there
// only where the file has it.
Event sysex(uint32_t tick, Bytes data) { return Event{tick, Event::Kind::sysex, std::move(data)}; }

// The data starts with the meta type. The 0xFF before it and the length after it belong to the
// file alone: a tempo is {0x51, 0x07, 0xA1, 0x20}, which the file holds as FF 51 03 07 A1 20.
Event meta(uint32_t tick, Bytes data) { return Event{tick, Event::Kind::meta, std::move(data)}; }

Song makeSong(uint16_t format, uint16_t division, std::vector<Track> tracks) {
    Song song;
    song.format = format;
    song.division = division;
    song.tracks = std::move(tracks);
    return song;
}

// Offsets in the hand-built files: MThd is 14 bytes, so the first MTrk
// header starts at 14 and its body at 22.
constexpr std::size_t firstBody = 22;

// The song is used in both directions: it is what the file must read as and what the writer is
// given. Where canonical is false, the file holds a spelling that the writer need not produce, and
// just the songs are compared.
struct ValidCase {
    const char* name;
    Bytes file;
    Song song;
    bool canonical;  // exactly what the writer produces for song
};

std::vector<ValidCase> validCases() {
    // Sixteen deltas of the largest quantity, then 15 more, end exactly on
    // the last tick a uint32 holds.
    Bytes longBody;
    Track longTrack;
    // After round i the tick is i times 0x0FFFFFFF. The sixteenth gives 0xFFFFFFF0, and the End of
    // Track delta of 0x0F brings it to 0xFFFFFFFF; one more would not fit, which the bad cases
    // use.
    for (uint32_t i = 1; i <= 16; ++i) {
        longBody = longBody + Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00};
        longTrack.events.push_back(meta(i * 0x0FFFFFFFu, {0x01}));
    }
    longBody = longBody + Bytes{0x0F, 0xFF, 0x2F, 0x00};
    longTrack.endTick = 0xFFFFFFFF;

    // Two entries to follow by hand: in the format 2 file the delta 0x83 0x60 is 3 * 128 + 96 =
    // 480, the end tick of the middle track. In the division 0xE728 the high byte is a negated
    // frame rate, 0x100 - 0xE7 = 25, and the reader hands the field on unchanged.
    return {
        {"format 0", smfFile(0, 480, {{0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}}),
         makeSong(0, 480, {Track{{channel(0, {0x90, 0x3C, 0x40}), channel(0x60, {0x80, 0x3C, 0x40})}, 0x60}}), true},
        {"format 1 with tempo and text",
         smfFile(1, 96,
                 {Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x03, 0x04} + text("lead") + eot,
                  Bytes{0x00, 0xC0, 0x05, 0x10, 0xB0, 0x07, 0x64} + eot}),
         makeSong(1, 96,
                  {Track{{meta(0, {0x51, 0x07, 0xA1, 0x20}), meta(0, Bytes{0x03} + text("lead"))}, 0},
                   Track{{channel(0, {0xC0, 0x05}), channel(0x10, {0xB0, 0x07, 0x64})}, 0x10}}),
         true},
        {"format 2 with end of track after the last event",
         smfFile(2, 480, {eot, {0x00, 0x90, 0x3C, 0x40, 0x83, 0x60, 0xFF, 0x2F, 0x00}, eot}),
         makeSong(2, 480, {Track{{}, 0}, Track{{channel(0, {0x90, 0x3C, 0x40})}, 480}, Track{{}, 0}}), true},
        {"running status expanded",
         smfFile(1, 480,
                 {{0x00, 0x90, 0x3C, 0x40, 0x10, 0x3E, 0x40, 0x10, 0x3C, 0x00, 0x00, 0xC0, 0x05, 0x00, 0x06, 0x00, 0xFF,
                   0x2F, 0x00}}),
         makeSong(1, 480,
                  {Track{{channel(0, {0x90, 0x3C, 0x40}), channel(0x10, {0x90, 0x3E, 0x40}),
                          channel(0x20, {0x90, 0x3C, 0x00}), channel(0x20, {0xC0, 0x05}), channel(0x20, {0xC0, 0x06})},
                         0x20}}),
         false},
        {"sysex complete, in packets and escaped",
         smfFile(1, 480, {{0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x00, 0xF0, 0x02, 0x43, 0x12, 0x10, 0xF7,
                           0x02, 0x00, 0xF7, 0x00, 0xF7, 0x01, 0xF8, 0x00, 0xF0, 0x00, 0x00, 0xFF, 0x2F, 0x00}}),
         makeSong(1, 480,
                  {Track{{sysex(0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}), sysex(0, {0xF0, 0x43, 0x12}),
                          sysex(0x10, {0xF7, 0x00, 0xF7}), sysex(0x10, {0xF7, 0xF8}), sysex(0x10, {0xF0})},
                         0x10}}),
         true},
        {"unknown chunks skipped",
         header(1, 1, 480) + chunk("XFIH", {0x4D, 0x54, 0x72, 0x6B}) +
             chunk("MTrk", {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}) + chunk("ABCD", {}) +
             chunk("MThe", {0x00, 0x00, 0x00, 0x05, 0x00, 0x60}),
         makeSong(1, 480, {Track{{channel(0, {0x90, 0x3C, 0x40})}, 0}}), false},
        {"smpte division kept", smfFile(1, 0xE728, {eot}), makeSong(1, 0xE728, {Track{{}, 0}}), true},
        {"extra header bytes skipped",
         chunk("MThd", {0x00, 0x01, 0x00, 0x01, 0x01, 0xE0, 0xAA, 0xBB}) + chunk("MTrk", eot),
         makeSong(1, 480, {Track{{}, 0}}), false},
        {"non-minimal delta accepted", smfFile(1, 480, {{0x80, 0x80, 0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}}),
         makeSong(1, 480, {Track{{channel(0, {0x90, 0x3C, 0x40})}, 0}}), false},
        {"largest tick", smfFile(1, 480, {longBody}), makeSong(1, 480, {longTrack}), true},
        {"no tracks", header(1, 0, 480), makeSong(1, 480, {}), true},
    };
}

// Each file is read, compared, written from the song, and read again. An empty result is how write
// reports failure, hence the ASSERT before the bytes are used. The second read covers files that
// are not canonical: their bytes may change, the song may not.
TEST(MidiFile, ValidFilesReadAndRoundTrip) {
    for (const ValidCase& c : validCases()) {
        SCOPED_TRACE(c.name);
        const smf::ReadResult result = smf::read(c.file);
        ASSERT_TRUE(result.ok) << "byte " << result.errorOffset << ": " << result.error;
        EXPECT_EQ(result.song, c.song);

        std::string error;
        const Bytes written = smf::write(c.song, &error);
        ASSERT_FALSE(written.empty()) << error;
        if (c.canonical) {
            EXPECT_EQ(written, c.file);
        }
        const smf::ReadResult again = smf::read(written);
        ASSERT_TRUE(again.ok) << "byte " << again.errorOffset << ": " << again.error;
        EXPECT_EQ(again.song, c.song);
    }
}

// The track claims to end at tick 100 while its event is at 300. The writer must raise the end to
// the last event, since a delta time cannot be negative.
TEST(MidiFileWrite, EndOfTrackNeverBeforeLastEvent) {
    const Song song = makeSong(1, 480, {Track{{channel(300, {0x90, 0x3C, 0x40})}, 100}});
    const smf::ReadResult back = smf::read(smf::write(song));
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.song.tracks[0].endTick, 300u);
}

// The host replaces an event by several at the same tick without moving the
// rest; the writer must put the track in tick order and keep ties as given.
// Enough events that a sort which is not stable would show it.
TEST(MidiFileWrite, SortsByTickKeepingTies) {
    Track track;
    // (39 - note) % 4 * 10 gives 30, 20, 10, 0 for notes 0 to 3 and then repeats, so forty notes
    // share four ticks, ten to each, and are handed over out of order.
    for (uint8_t note = 0; note < 40; ++note)
        track.events.push_back(channel((39 - note) % 4 * 10u, {0x90, note, 0x40}));
    // The expected order is gathered tick by tick from the track itself, which keeps the notes of
    // one tick in the order they were added: 3, 7, 11 and so on at tick 0.
    std::vector<Event> expected;
    for (uint32_t tick = 0; tick <= 30; tick += 10)
        for (const Event& event : track.events)
            if (event.tick == tick) expected.push_back(event);

    const smf::ReadResult back = smf::read(smf::write(makeSong(1, 480, {track})));
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.song.tracks[0].events, expected);
}

struct BadCase {
    const char* name;
    Bytes file;
    std::size_t offset;
    std::string reason;
};

std::vector<BadCase> badCases() {
    // 26 bytes: the 14-byte header, 8 of track header and 4 of End of Track. What is appended to
    // it is therefore reported at 26.
    const Bytes good = smfFile(1, 480, {eot});
    const auto track = [](const Bytes& body) { return smfFile(1, 480, {body}); };

    Bytes overflowBody;
    // Sixteen deltas leave the tick at 0xFFFFFFF0, and the final one of 0x10 would take it to
    // 2^32. Each group is 7 bytes long, so the refused delta starts at firstBody + 16 * 7.
    for (int i = 0; i < 16; ++i) overflowBody = overflowBody + Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00};
    overflowBody = overflowBody + Bytes{0x10, 0xFF, 0x2F, 0x00};

    // The offset points at the thing refused. A chunk is named by the start of its header, a
    // length by its first byte, a bad status or data byte by itself, and something missing by the
    // place where it should have been. In the last case the second track's status byte is at
    // firstBody + 4 for the first body, + 8 for the next chunk header, + 1 for the delta.
    return {
        {"empty file", {}, 0, "truncated header"},
        {"truncated header", Bytes(good.begin(), good.begin() + 10), 0, "truncated header"},
        {"bad magic", text("MThx") + Bytes(good.begin() + 4, good.end()), 0, "not a midi file (no MThd header)"},
        {"riff wrapper", text("RIFF") + Bytes(good.begin() + 4, good.end()), 0, "not a midi file (no MThd header)"},
        {"header length 5", chunk("MThd", {0x00, 0x01, 0x00, 0x00, 0x01}) + chunk("MTrk", eot), 4,
         "header chunk too short"},
        {"header longer than file", text("MThd") + be(100, 4) + Bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0xE0}, 0,
         "truncated header"},
        {"format 3", smfFile(3, 480, {eot}), 8, "unknown format 3"},
        {"format 0 with 2 tracks", smfFile(0, 480, {eot, eot}), 10, "format 0 with 2 tracks"},
        {"format 0 with no tracks", header(0, 0, 480), 10, "format 0 with 0 tracks"},
        {"zero ticks per quarter note", smfFile(1, 0, {eot}), 12, "zero ticks per quarter note"},
        {"smpte 23 frames", smfFile(1, 0xE928, {eot}), 12, "unknown smpte frame rate 23"},
        {"smpte zero ticks per frame", smfFile(1, 0xE200, {eot}), 12, "zero ticks per frame"},
        {"chunk length past end of file", header(1, 1, 480) + text("MTrk") + be(100, 4) + eot, 14, "truncated chunk"},
        {"unknown chunk past end of file", good + text("XFIH") + be(5, 4) + Bytes{1, 2, 3, 4}, good.size(),
         "truncated chunk"},
        {"trailing bytes", good + Bytes{0, 0, 0}, good.size(), "truncated chunk header"},
        {"fewer track chunks than declared", header(1, 2, 480) + chunk("MTrk", eot), 14 + 8 + 4,
         "file ends after 1 of 2 track chunks"},
        {"more track chunks than declared", header(1, 1, 480) + chunk("MTrk", eot) + chunk("MTrk", eot), 14 + 8 + 4,
         "more track chunks than the header declares"},
        {"delta of 5 bytes", track({0x81, 0x81, 0x81, 0x81, 0x00, 0xFF, 0x2F, 0x00}), firstBody,
         "bad variable-length quantity"},
        {"delta cut by chunk end", track({0x00, 0x90, 0x3C, 0x40, 0x81}), firstBody + 4,
         "truncated variable-length quantity"},
        {"meta length of 5 bytes", track({0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
         firstBody + 3, "bad variable-length quantity"},
        {"meta length past chunk end", track({0x00, 0xFF, 0x01, 0x06, 'a', 'b', 0x00, 0xFF, 0x2F}), firstBody + 3,
         "meta event length past end of chunk"},
        {"sysex length past chunk end", track({0x00, 0xF0, 0x7F, 0x01, 0xF7, 0x00, 0xFF, 0x2F, 0x00}), firstBody + 2,
         "sysex length past end of chunk"},
        {"missing end of track", track({0x00, 0x90, 0x3C, 0x40}), firstBody + 4, "missing end of track"},
        {"empty track chunk", track({}), firstBody, "missing end of track"},
        {"data after end of track", track({0x00, 0xFF, 0x2F, 0x00, 0x00}), firstBody + 4, "data after end of track"},
        {"end of track with data", track({0x00, 0xFF, 0x2F, 0x01, 0x00}), firstBody + 3,
         "end of track with non-zero length"},
        {"running status at track start", track({0x00, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}), firstBody + 1,
         "running status without a previous status"},
        {"running status after meta", track({0x00, 0xFF, 0x01, 0x00, 0x00, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
         firstBody + 5, "running status without a previous status"},
        {"running status after sysex",
         track({0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
         firstBody + 9, "running status without a previous status"},
        {"status byte as data byte", track({0x00, 0x90, 0x3C, 0x90, 0x40, 0x00, 0xFF, 0x2F, 0x00}), firstBody + 3,
         "bad data byte 0x90"},
        {"real-time byte in place of data", track({0x00, 0xC0, 0xF8, 0x00, 0xFF, 0x2F, 0x00}), firstBody + 2,
         "bad data byte 0xF8"},
        {"channel message cut by chunk end", track({0x00, 0x90, 0x3C}), firstBody + 3, "truncated event"},
        {"meta type cut by chunk end", track({0x00, 0xFF}), firstBody + 2, "truncated event"},
        {"delta without event", track({0x00, 0x90, 0x3C, 0x40, 0x00}), firstBody + 5, "truncated event"},
        {"tick beyond 32 bits", track(overflowBody), firstBody + 16 * 7, "tick beyond 32 bits"},
        {"error in second track", smfFile(1, 480, {eot, {0x00, 0xF8, 0x00, 0xFF, 0x2F, 0x00}}), firstBody + 4 + 8 + 1,
         "status 0xF8 not allowed in a track"},
    };
}

TEST(MidiFileRead, MalformedInputsReportOffsetAndReason) {
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.name);
        const smf::ReadResult result = smf::read(c.file);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorOffset, c.offset);
        EXPECT_EQ(result.error, c.reason);
        // A failed read must hand back no tracks, not those read before the error.
        EXPECT_TRUE(result.song.tracks.empty());
    }
}

TEST(MidiFileRead, SystemStatusBytesRejectedInTracks) {
    // 0xF0 and 0xFF lie outside the range because they begin sysex and meta events, and 0xF7 is
    // skipped inside it because it begins an escaped or continued sysex. The other status bytes
    // from 0xF1 to 0xFE have no place in a track.
    for (int status = 0xF1; status <= 0xFE; ++status) {
        if (status == 0xF7) continue;
        const Bytes file = smfFile(1, 480, {{0x00, static_cast<uint8_t>(status), 0x00, 0x00, 0xFF, 0x2F, 0x00}});
        const smf::ReadResult result = smf::read(file);
        char expected[48];
        std::snprintf(expected, sizeof expected, "status 0x%02X not allowed in a track", status);
        EXPECT_FALSE(result.ok) << expected;
        EXPECT_EQ(result.errorOffset, firstBody + 1) << expected;
        EXPECT_EQ(result.error, expected);
    }
}

TEST(MidiFileRead, NullBufferOfZeroLength) {
    // An empty buffer may come with a null pointer, which must give the same error as a file of no
    // bytes.
    const smf::ReadResult result = smf::read(nullptr, 0);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "truncated header");
}

struct UnwritableCase {
    const char* name;
    Song song;
    std::string reason;
};

TEST(MidiFileWrite, RejectsWhatItCannotWrite) {
    // The events under test go into track 1, behind a valid track 0, so that the messages have to
    // name the right track and not merely the first.
    const auto oneTrack = [](std::vector<Event> events, uint32_t endTick = 0) {
        return makeSong(1, 480, {Track{{channel(0, {0xC0, 0x01})}, 0}, Track{std::move(events), endTick}});
    };
    // The limits are passed by one: ticks 0 and 0x10000000 are one more than the largest delta
    // apart, and 65536 tracks are one more than the header's 16-bit count holds. In the division
    // 0x8001 the high byte 0x80 stands for a rate of 128, as 0x100 - 0x80.
    const std::vector<UnwritableCase> cases = {
        {"short note on", oneTrack({channel(0, {0x90, 0x3C})}), "track 1, event 0: 2 bytes for status 0x90"},
        {"long program change", oneTrack({channel(0, {0xC0, 0x01, 0x02})}),
         "track 1, event 0: 3 bytes for status 0xC0"},
        {"system status as channel", oneTrack({channel(0, {0xF8})}),
         "track 1, event 0: status 0xF8 is not a channel message"},
        {"data byte as status", oneTrack({channel(0, {0x3C, 0x40})}),
         "track 1, event 0: status 0x3C is not a channel message"},
        {"data byte with bit 7", oneTrack({channel(0, {0x90, 0x3C, 0x80})}), "track 1, event 0: bad data byte 0x80"},
        {"empty channel event", oneTrack({channel(0, {})}), "track 1, event 0: empty event"},
        {"empty meta event", oneTrack({meta(0, {})}), "track 1, event 0: empty event"},
        {"sysex without lead byte", oneTrack({sysex(0, {0x7E, 0xF7})}), "track 1, event 0: sysex starting with 0x7E"},
        {"end of track as event", oneTrack({channel(0, {0xC0, 0x01}), meta(5, {0x2F})}),
         "track 1, event 1: end of track given as an event"},
        {"delta too large", oneTrack({channel(0, {0xC0, 0x01}), channel(0x10000000, {0xC0, 0x02})}),
         "track 1, event 1: delta time beyond 0x0FFFFFFF"},
        {"end of track delta too large", oneTrack({}, 0x10000000),
         "track 1: end of track delta time beyond 0x0FFFFFFF"},
        {"format 3", makeSong(3, 480, {Track{}}), "unknown format 3"},
        {"format 0 with 2 tracks", makeSong(0, 480, {Track{}, Track{}}), "format 0 with 2 tracks"},
        {"format 0 with no tracks", makeSong(0, 480, {}), "format 0 with 0 tracks"},
        {"too many tracks", makeSong(1, 480, std::vector<Track>(65536)), "more than 65535 tracks"},
        {"zero division", makeSong(1, 0, {Track{}}), "zero ticks per quarter note"},
        {"bad smpte rate", makeSong(1, 0x8001, {Track{}}), "unknown smpte frame rate 128"},
    };
    for (const UnwritableCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_TRUE(smf::write(c.song, &error).empty());
        EXPECT_EQ(error, c.reason);
    }
}

TEST(MidiFileWrite, LargestDeltaWritten) {
    // The event sits at 0x0FFFFFFF and the end at twice that, 0x1FFFFFFE, so both delta times in
    // the track are exactly the largest one allowed.
    const Song song = makeSong(1, 480, {Track{{channel(0x0FFFFFFF, {0xC0, 0x01})}, 0x1FFFFFFE}});
    const smf::ReadResult back = smf::read(smf::write(song));
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.song, song);
}

// A word holds the status in its lowest byte, the first data byte above it and the second above
// that: 0x00403C90 is 0x90, 0x3C, 0x40. Bytes the message does not use are ignored on the way in
// and come out as 0, so 0xFFFF05C0 packs back into 0x000005C0.
TEST(MidiFile, WordsFromAndToModules) {
    struct WordCase {
        const char* name;
        uint32_t word;
        Bytes data;       // empty: no event
        uint32_t packed;  // what the event packs back into
    };
    const std::vector<WordCase> cases = {
        {"note on", 0x00403C90, {0x90, 0x3C, 0x40}, 0x00403C90},
        {"pitch bend channel 16", 0x007F00EF, {0xEF, 0x00, 0x7F}, 0x007F00EF},
        {"program change ignores unused bytes", 0xFFFF05C0, {0xC0, 0x05}, 0x000005C0},
        {"note off ignores the top byte", 0x12003C80, {0x80, 0x3C, 0x00}, 0x00003C80},
        {"channel pressure", 0x00007FD3, {0xD3, 0x7F}, 0x00007FD3},
        {"data byte as status", 0x0000407F, {}, 0},
        {"zero word", 0x00000000, {}, 0},
        {"sysex status", 0x000000F0, {}, 0},
        {"real-time status", 0x000000F8, {}, 0},
        {"meta status", 0x000000FF, {}, 0},
        {"first data byte with bit 7", 0x0040BC90, {}, 0},
        {"second data byte with bit 7", 0x00803C90, {}, 0},
        {"program change with bit 7", 0x000080C0, {}, 0},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(smf::isChannelWord(c.word), !c.data.empty());
        const std::optional<Event> event = smf::fromWord(77, c.word);
        if (c.data.empty()) {
            EXPECT_FALSE(event.has_value());
            continue;
        }
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(*event, channel(77, c.data));
        EXPECT_EQ(smf::toWord(*event), c.packed);
        EXPECT_EQ(smf::channelMessageWord(c.word), c.packed);
    }
    // 0 stands for an event that has no word: sysex, meta, or a channel event without its full
    // number of data bytes. It cannot be mistaken for a message, because a status byte has bit 7
    // set.
    EXPECT_EQ(smf::toWord(sysex(0, {0xF0, 0xF7})), 0u);
    EXPECT_EQ(smf::toWord(meta(0, {0x51, 0x07, 0xA1, 0x20})), 0u);
    EXPECT_EQ(smf::toWord(channel(0, {0x90, 0x3C})), 0u);
}

// ---- The streaming reader and writer

// A heap block of exactly the file's size, so that AddressSanitizer sees any
// read past its end.
class ExactBuffer {
public:
    // At least one byte is allocated, but data() gives null for an empty file, so the zero-length
    // case also shows that the reader leaves a null pointer alone.
    explicit ExactBuffer(const Bytes& bytes)
        : size_(bytes.size()), data_(new uint8_t[bytes.size() ? bytes.size() : 1]) {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    const uint8_t* data() const { return size_ ? data_.get() : nullptr; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

smf::ReadOptions strictly() {
    smf::ReadOptions options;
    options.strict = true;
    return options;
}

// Every event of the file through a Writer made from it, track by track or
// merged. The first error's text, else the bytes written.
struct Copied {
    Bytes bytes;
    std::string error;
};

// Copies a file event by event and reports the first error it meets. next() gives false both at
// the end and on an error, so failed() has to be asked after the loop. The end tick of a track is
// known once its cursor has been walked, which is why endAt comes last: without it the writer
// would end the track at its last event and lose any time after it.
Copied copyThrough(const smf::File& file, bool merged) {
    if (!file.ok()) return {{}, file.error().text()};
    // The writer is made from the file because the copy must carry its format, division and
    // unknown chunks, none of which arrive as events.
    smf::Writer writer(file);
    smf::TrackEvent event;
    if (merged) {
        smf::Merge merge(file);
        std::size_t track = 0;
        while (merge.next(event, track)) writer.copy(track, event);
        if (merge.failed()) return {{}, merge.error().text()};
        for (std::size_t t = 0; t < file.trackCount(); ++t) writer.endAt(t, merge.cursor(t).endTick());
    } else {
        for (std::size_t t = 0; t < file.trackCount(); ++t) {
            smf::TrackCursor cursor = file.track(t);
            while (cursor.next(event)) writer.copy(t, event);
            if (cursor.failed()) return {{}, cursor.error().text()};
            writer.endAt(t, cursor.endTick());
        }
    }
    // bytes() comes before ok(), so that the check covers the finishing step as well as the events
    // copied.
    Bytes out = writer.bytes();
    if (!writer.ok()) return {{}, "writer: " + writer.error()};
    return {out, ""};
}

Copied copyThrough(const Bytes& bytes, smf::ReadOptions options = {}, bool merged = false) {
    const ExactBuffer buffer(bytes);
    return copyThrough(smf::File::open(buffer.data(), buffer.size(), options), merged);
}

// RIFF stores its lengths lowest byte first, the reverse of be() above: le32(4) is 04 00 00 00.
std::string le32(uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
    return out;
}

// Adds no pad byte, so the body should have an even length when another chunk is to follow.
Bytes riffChunk(const char* id, const Bytes& body) {
    return Bytes(id, id + 4) + text(le32(static_cast<uint32_t>(body.size()))) + body;
}

// The wrapper puts 20 bytes in front of the song: RIFF, its length, RMID, data and its length, 4
// each. An odd song gets a pad byte that its own length does not count. With the 35-byte song used
// below that gives 20 + 35 + 1 = 56 for the chunk after it, the offset its warning names.
Bytes riff(const Bytes& smfBytes, const Bytes& after) {
    Bytes body = text("RMID") + text("data") + text(le32(static_cast<uint32_t>(smfBytes.size()))) + smfBytes;
    if (smfBytes.size() % 2) body.push_back(0);
    body = body + after;
    return text("RIFF") + text(le32(static_cast<uint32_t>(body.size()))) + body;
}

struct ExpectedWarning {
    std::size_t offset;
    std::string part;  // of the message
};

// One irregular file seen from both modes: a lenient read takes it, gives these warnings and
// copies it as written; a strict read refuses it at strictOffset. The two offsets may differ.
struct IrregularCase {
    const char* name;
    Bytes file;
    Bytes written;  // what a lenient read writes back: a regular file
    std::vector<ExpectedWarning> warnings;
    std::size_t strictOffset;
    std::string strictError;
};

std::vector<IrregularCase> irregularCases() {
    const Bytes good = smfFile(1, 480, {eot});
    const auto track = [](const Bytes& body) { return smfFile(1, 480, {body}); };
    const Bytes riffSong =
        smfFile(0, 96, {{0x00, 0xFF, 0x01, 0x01, 'x', 0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}});
    const Bytes extraTrack = chunk("MTrk", {0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00});
    // Where an event is dropped or an End of Track is skipped, its delta time goes to the next
    // event, so that later events stay on their ticks: the dropped tempo of 0 has delta 0x10, the
    // program change after it 0x10, and the copy writes 0x20. For the empty track chunk the
    // lenient warning names the chunk at 14 + 8 + 4 = 26, while the strict error names the end of
    // its empty body, 8 bytes on.
    return {
        {"running status after meta",
         track({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x01, 'x', 0x00, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
         track({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x01, 'x', 0x00, 0x90, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
         {{firstBody + 10, "running status carried across a sysex or meta event"}},
         firstBody + 10,
         "running status without a previous status"},
        {"running status after sysex",
         track({0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
         track({0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x90, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
         {{firstBody + 9, "running status carried across a sysex or meta event"}},
         firstBody + 9,
         "running status without a previous status"},
        {"missing end of track",
         track({0x00, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C, 0x00}),
         track({0x00, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
         {{firstBody + 8, "track 0: no end of track; the track ends at its last event"}},
         firstBody + 8,
         "missing end of track"},
        {"zero-length track chunk",
         header(1, 2, 480) + chunk("MTrk", eot) + chunk("MTrk", {}),
         smfFile(1, 480, {eot, eot}),
         {{26, "track 1: empty track chunk read as an empty track"}},
         34,
         "missing end of track"},
        {"padding after the last chunk",
         good + Bytes{0, 0, 0},
         good,
         {{26, "3 bytes after the last chunk ignored (too short for a chunk)"}},
         26,
         "truncated chunk header"},
        {"long padding after the last chunk",
         good + Bytes(16, 0),
         good,
         {{26, "16 bytes after the last chunk ignored (no chunk id)"}},
         26,
         "no chunk id"},
        {"garbage chunk after the last one",
         good + text("XFIH") + be(100, 4) + Bytes{1, 2, 3, 4},
         good,
         {{26, "12 bytes after the last chunk ignored (a chunk longer than the file)"}},
         26,
         "truncated chunk"},
        {"events after end of track",
         track({0x00, 0xFF, 0x2F, 0x00, 0x10, 0x90, 0x3C, 0x40, 0x00, 0xC0, 0x05, 0x05, 0xFF, 0x2F, 0x00}),
         track({0x10, 0x90, 0x3C, 0x40, 0x00, 0xC0, 0x05, 0x05, 0xFF, 0x2F, 0x00}),
         {{firstBody + 4, "track 0: events after end of track kept; the track ends after them"}},
         firstBody + 4,
         "data after end of track"},
        {"events after end of track, none at the end",
         track({0x20, 0xFF, 0x2F, 0x00, 0x00, 0x90, 0x3C, 0x40}),
         track({0x20, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
         {{firstBody + 4, "track 0: events after end of track kept"}},
         firstBody + 4,
         "data after end of track"},
        {"more track chunks than the header counts",
         header(1, 1, 480) + chunk("MTrk", eot) + extraTrack,
         smfFile(1, 480, {eot, {0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}}),
         {{26, "1 track chunk beyond the header's count of 1, all read"}},
         26,
         "more track chunks than the header declares"},
        {"format 0 with two track chunks",
         header(0, 1, 480) + chunk("MTrk", eot) + extraTrack,
         smfFile(1, 480, {eot, {0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}}),
         {{26, "1 track chunk beyond the header's count of 1, all read; format 0 read as format 1"}},
         26,
         "more track chunks than the header declares"},
        {"two files joined",
         header(0, 1, 480) + chunk("MTrk", eot) + header(0, 1, 960) + chunk("MTrk", eot),
         smfFile(0, 480, {eot}),
         {{26, "a second file header; what follows is left out"}},
         26,
         "a second file header"},
        {"a tempo of 0, dropped with its delta time joined to the next",
         track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x10, 0xFF, 0x51, 0x03,
                0x00, 0x00, 0x00, 0x10, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}),
         track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x20, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}),
         {{firstBody + 11, "track 0: tempo of 0 dropped; the tempo before it holds"}},
         firstBody + 11,
         "tempo of 0 microseconds per quarter note"},
        {"a time signature of 0 beats",
         track({0x00, 0xFF, 0x58, 0x04, 0x00, 0x02, 0x18, 0x08, 0x00, 0xFF, 0x2F, 0x00}),
         track({0x00, 0xFF, 0x2F, 0x00}),
         {{firstBody + 4, "track 0: time signature of 0 beats dropped; the one before it holds"}},
         firstBody + 4,
         "time signature of 0 beats"},
        {"RIFF RMID wrapper",
         riff(riffSong, riffChunk("LIST", text("INFO"))),
         riffSong,
         {{0,
           "RIFF RMID wrapper read: the midi file inside starts at byte 20 and is written without the wrapper; "
           "RIFF chunks not kept: 'LIST' at byte 56"}},
         0,
         "not a midi file (no MThd header)"},
    };
}

// A header counts 16 bits' worth of tracks; a file with more track chunks
// than that cannot be written back, leniently or not: the chunk past the
// 65535th is the error, whatever the header counted.
TEST(MidiFileRead, MoreThan65535TrackChunksAreAnErrorInBothModes) {
    for (const uint16_t declared : {uint16_t(1), uint16_t(0xFFFF)}) {
        Bytes file = header(1, declared, 480);
        const Bytes empty = chunk("MTrk", {});
        // An empty track chunk takes 8 bytes, so chunk number 65536 starts at 14 + 65535 * 8 =
        // 524294. A strict read of a file that declares one track stops earlier, at its second
        // chunk: 14 + 8 = 22.
        for (int i = 0; i < 0x10000; ++i) file.insert(file.end(), empty.begin(), empty.end());
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::to_string(declared) + (strict ? " strict" : " lenient"));
            smf::ReadOptions options;
            options.strict = strict;
            const smf::File opened = smf::File::open(file, options);
            const std::string expected = strict && declared == 1 ? "byte 22: more track chunks than the header declares"
                                                                 : "byte 524294: more than 65535 track chunks";
            EXPECT_EQ(opened.error().text(), expected);
        }
    }
}

// The first error of a read with these options, through the streaming API,
// walking the tracks in file order; empty when there is none.
std::string firstError(const Bytes& bytes, smf::ReadOptions options) {
    // Events are checked before the file as a whole: an error inside a track is returned even if
    // the file reports one of its own, and file.error() is asked once the tracks have been walked
    // without a failure.
    const ExactBuffer buffer(bytes);
    const smf::File file = smf::File::open(buffer.data(), buffer.size(), options);
    smf::TrackEvent event;
    for (std::size_t t = 0; t < file.trackCount(); ++t) {
        smf::TrackCursor cursor = file.track(t);
        while (cursor.next(event)) {}
        if (cursor.failed()) return cursor.error().text();
    }
    return file.ok() ? "" : file.error().text();
}

TEST(MidiFileLenient, IrregularFilesReadAsCommonReadersDo) {
    for (const IrregularCase& c : irregularCases()) {
        SCOPED_TRACE(c.name);
        const ExactBuffer buffer(c.file);
        const smf::File file = smf::File::open(buffer.data(), buffer.size());
        ASSERT_TRUE(file.ok()) << file.error().text();
        for (bool merged : {false, true}) {
            const Copied copied = copyThrough(file, merged);
            EXPECT_EQ(copied.error, "");
            EXPECT_EQ(copied.bytes, c.written) << (merged ? "merged" : "track by track");
        }
        // Taken after two walks of the same file. The count must match the table all the same, so
        // the second walk may not add warnings of its own; the ASSERT also guards the indexing in
        // the loop.
        const std::vector<smf::Diagnostic> warnings = file.warnings();
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_EQ(warnings[i].offset, c.warnings[i].offset);
            EXPECT_NE(warnings[i].message.find(c.warnings[i].part), std::string::npos) << warnings[i].message;
            EXPECT_EQ(warnings[i].text().rfind("byte " + std::to_string(c.warnings[i].offset) + ": ", 0), 0u);
        }

        // The whole-song read agrees, and what is written is a regular file.
        const smf::ReadResult lenient = smf::read(c.file.data(), c.file.size(), smf::ReadOptions());
        ASSERT_TRUE(lenient.ok) << lenient.error;
        EXPECT_EQ(lenient.warnings.size(), c.warnings.size());
        const smf::ReadResult regular = smf::read(c.written);
        ASSERT_TRUE(regular.ok) << regular.error;
        EXPECT_TRUE(regular.warnings.empty());
        EXPECT_EQ(lenient.song, regular.song);

        const std::string refusal = "byte " + std::to_string(c.strictOffset) + ": " + c.strictError;
        EXPECT_EQ(firstError(c.file, strictly()), refusal);
        const smf::ReadResult strict = smf::read(c.file);
        EXPECT_FALSE(strict.ok);
        EXPECT_EQ(strict.errorOffset, c.strictOffset);
        EXPECT_EQ(strict.error, c.strictError);
    }
}

// Kept events after an End of Track join its delta time to their own: a read
// that cannot write the joined time back refuses the event, naming its delta.
TEST(MidiFileLenient, EventsAfterEndOfTrackMustStayWritable) {
    const auto track = [](const Bytes& body) { return smfFile(1, 480, {body}); };
    const Bytes largest{0xFF, 0xFF, 0xFF, 0x7F};  // 0x0FFFFFFF
    // Each case is in two halves that the loop joins. In the first the skipped End of Track brings
    // 0x0FFFFFFF and the event 1 more, together 0x10000000; in the second two skipped ones bring
    // 0x7F + 0x0FFFFFFF = 0x1000007E before an event of delta 0. Neither sum fits a delta time of
    // four bytes.
    const Bytes cases[][2] = {
        // an event, a skipped End of Track at the largest delta, an event at delta 1
        {Bytes{0x00, 0x90, 0x3C, 0x40} + largest + Bytes{0xFF, 0x2F, 0x00, 0x01, 0x80, 0x3C, 0x40},
         Bytes{0xFF, 0x2F, 0x00}},
        // two skipped End of Track events whose deltas add up past the largest
        {Bytes{0x00, 0x90, 0x3C, 0x40, 0x7F, 0xFF, 0x2F, 0x00} + largest +
             Bytes{0xFF, 0x2F, 0x00, 0x00, 0x80, 0x3C, 0x40},
         Bytes{}},
    };
    for (const auto& c : cases) {
        const Bytes body = c[0] + c[1];
        const std::string error = firstError(track(body), smf::ReadOptions());
        EXPECT_NE(error.find("event after end of track: delta time from the event before it beyond 0x0FFFFFFF"),
                  std::string::npos)
            << error;
    }
    // At the largest joined delta the event is kept and written back.
    const Bytes joinable = Bytes{0x00, 0x90, 0x3C, 0x40, 0xFF, 0xFF, 0xFF, 0x7E, 0xFF, 0x2F,
                                 0x00, 0x01, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    // 0xFF 0xFF 0xFF 0x7E is 0x0FFFFFFE, and the event's own delta of 1 makes it 0x0FFFFFFF, the
    // largest that can be written.
    EXPECT_EQ(firstError(track(joinable), smf::ReadOptions()), "");
    const ExactBuffer buffer(track(joinable));
    const smf::File file = smf::File::open(buffer.data(), buffer.size());
    EXPECT_EQ(copyThrough(file, false).error, "");
}

// Running status over a meta event and over a sysex event in one track. A
// lenient read carries the status over both, as common readers do; a strict
// one follows the format, where sysex and meta events cancel running status,
// and refuses the first data byte that relies on it.
TEST(MidiFileLenient, RunningStatusAcrossMetaAndSysex) {
    const Bytes file = smfFile(1, 480, {{0x00, 0x90, 0x3C, 0x40,  // note on, status given
                                         0x00, 0xFF, 0x01, 0x00,  // text meta
                                         0x00, 0x3E, 0x40,        // running status over the meta
                                         0x00, 0xF0, 0x01, 0xF7,  // sysex
                                         0x05, 0x40, 0x40,        // running status over the sysex
                                         0x00, 0x41, 0x00,        // and after a channel message again
                                         0x00, 0xFF, 0x2F, 0x00}});
    const smf::ReadResult lenient = smf::read(file.data(), file.size(), smf::ReadOptions());
    ASSERT_TRUE(lenient.ok) << lenient.error;
    EXPECT_EQ(
        lenient.song.tracks[0].events,
        (std::vector<Event>{channel(0, {0x90, 0x3C, 0x40}), meta(0, {0x01}), channel(0, {0x90, 0x3E, 0x40}),
                            sysex(0, {0xF0, 0xF7}), channel(5, {0x90, 0x40, 0x40}), channel(5, {0x90, 0x41, 0x00})}));
    // The notes 0x3E and 0x40 rely on a status from before a meta or sysex event; 0x41 follows a
    // channel message again and is not counted. The one warning gives the total of 2 and the place
    // of the first, 4 + 4 bytes of events and 1 of delta into the body.
    ASSERT_EQ(lenient.warnings.size(), 1u);
    EXPECT_EQ(lenient.warnings[0].offset, firstBody + 9);
    EXPECT_EQ(lenient.warnings[0].message, "running status carried across a sysex or meta event (2 times in the file)");

    EXPECT_EQ(firstError(file, strictly()),
              "byte " + std::to_string(firstBody + 9) + ": running status without a previous status");
    // A status given after the meta event ends what the meta event did.
    const Bytes regular = smfFile(1, 480, {{0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x00, 0x81, 0x00,
                                            0x90, 0x3E, 0x40, 0x10, 0x3E, 0x00, 0x00, 0xFF, 0x2F, 0x00}});
    const smf::File read = smf::File::open(regular);
    EXPECT_EQ(copyThrough(read, false).error, "");
    EXPECT_TRUE(read.warnings().empty());
    EXPECT_EQ(firstError(regular, strictly()), "");
    // Nothing carries it into a track from the one before.
    const Bytes nextTrack = smfFile(1, 480, {{0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}, {0x00, 0x3C, 0x00}});
    // The data byte 0x3C opens the second track: 8 bytes of first body, 8 of chunk header and 1 of
    // delta after firstBody. Lenient reading carries a status across events, not across tracks.
    EXPECT_EQ(firstError(nextTrack, {}),
              "byte " + std::to_string(firstBody + 8 + 8 + 1) + ": running status without a previous status");
}

// The bad byte is 25 into the wrapped song, at firstBody + 3, and the wrapper adds its 20, since
// the reader reports places in the file it was given.
TEST(MidiFileLenient, RiffOffsetsCountFromTheWrapper) {
    const Bytes bad = riff(smfFile(1, 480, {{0x00, 0x90, 0x3C, 0x80, 0x00, 0xFF, 0x2F, 0x00}}), {});
    EXPECT_EQ(firstError(bad, {}), "byte " + std::to_string(20 + firstBody + 3) + ": bad data byte 0x80");
    // The outer length of 4 covers just the word RMID, yet the last two cases expect the data
    // chunk behind it to be looked at. So their errors come from the data chunk's own length and
    // from the short song inside it.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {text("RIFF") + text(le32(4)) + text("WAVE"), "byte 0: not a midi file (RIFF, but not RIFF RMID)"},
        {text("RIFF") + text(le32(4)) + text("RMID"), "byte 12: RIFF RMID file without a data chunk"},
        {text("RIFF") + text(le32(4)) + text("RMID") + text("data") + text(le32(0xFFFFFFFF)),
         "byte 12: truncated chunk"},
        {text("RIFF") + text(le32(4)) + text("RMID") + text("data") + text(le32(4)) + text("MThd"),
         "byte 20: truncated header"},
    };
    for (const auto& [file, error] : cases) EXPECT_EQ(firstError(file, {}), error);
}

// Chunks of kinds the reader does not know are written back after the
// last track, in their order: readers that take the header's count of
// tracks one chunk after another read every track; extra header bytes are
// named.
// What a song leaves out of its status bytes, a copy leaves out too; a
// caller's message goes under running status only where a strict read takes
// it so, after a channel message of the same status in its track.
TEST(MidiFileWrite, RunningStatusKeptWhereTheInputUsedIt) {
    // The first track mixes both forms: the note 0x3E leaves out a status it could leave out, and
    // 0x40 right after it repeats one it need not. The copy has to keep that choice for each
    // event, track by track and merged alike, so status bytes cannot be judged from the messages
    // alone.
    const Bytes song =
        smfFile(1, 480,
                {{0x00, 0x90, 0x3C, 0x40, 0x10, 0x3E, 0x40, 0x00, 0x90, 0x40, 0x40, 0x00, 0xFF, 0x01, 0x00, 0x00,
                  0x90, 0x41, 0x40, 0x05, 0x41, 0x00, 0x00, 0xC0, 0x05, 0x00, 0x06, 0x00, 0xFF, 0x2F, 0x00},
                 {0x00, 0xB0, 0x07, 0x64, 0x00, 0x0A, 0x40, 0x00, 0xFF, 0x2F, 0x00}});
    for (smf::ReadOptions options : {smf::ReadOptions(), strictly()})
        for (bool merged : {false, true}) EXPECT_EQ(copyThrough(song, options, merged).bytes, song);

    // The last argument allows running status; the writer still decides. The second message drops
    // its 0x90. The third has another status, the fourth another track, the fifth a meta event
    // before it, and all three are written in full. The sixth repeats 0x80 because the caller said
    // false, and the last drops it again.
    smf::Writer writer(1, 480, 2);
    writer.channel(0, 0, 0x403C90, true);  // nothing before it
    writer.channel(0, 0, 0x403E90, true);
    writer.channel(0, 0, 0x403E80, true);  // another status
    writer.channel(1, 0, 0x403E80, true);  // another track
    writer.meta(0, 0, 0x01, smf::ByteView());
    writer.channel(0, 0, 0x403E80, true);  // after a meta event
    writer.channel(0, 0, 0x404080, false);
    writer.channel(0, 0, 0x004180, true);
    // endAt was never called, so both tracks end with a delta of 0 at their last event.
    EXPECT_EQ(writer.bytes(),
              smfFile(1, 480,
                      {{0x00, 0x90, 0x3C, 0x40, 0x00, 0x3E, 0x40, 0x00, 0x80, 0x3E, 0x40, 0x00, 0xFF, 0x01, 0x00,
                        0x00, 0x80, 0x3E, 0x40, 0x00, 0x80, 0x40, 0x40, 0x00, 0x41, 0x00, 0x00, 0xFF, 0x2F, 0x00},
                       {0x00, 0x80, 0x3E, 0x40, 0x00, 0xFF, 0x2F, 0x00}}));
}

TEST(MidiFileLenient, UnknownChunksWrittenAfterTheTracks) {
    const Bytes track = chunk("MTrk", {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    const Bytes xfih = chunk("XFIH", {0x4D, 0x54, 0x72, 0x6B}), abcd = chunk("ABCD", {}),
                xfkm = chunk("XFKM", {1, 2, 3});
    // The unknown chunks stand before, between and after the tracks here. In the copy the two
    // tracks come first and the three chunks follow in their old order, and copying that result
    // again changes nothing.
    const Bytes file = header(1, 2, 480) + xfih + track + abcd + chunk("MTrk", eot) + xfkm;
    const Bytes written = header(1, 2, 480) + track + chunk("MTrk", eot) + xfih + abcd + xfkm;
    for (smf::ReadOptions options : {smf::ReadOptions(), strictly()}) {
        for (bool merged : {false, true}) {
            const Copied copied = copyThrough(file, options, merged);
            EXPECT_EQ(copied.error, "");
            EXPECT_EQ(copied.bytes, written);
            EXPECT_EQ(copyThrough(written, options, merged).bytes, written);
        }
    }
    // The header declares 8 bytes where format, count and division use 6. The fields end at byte
    // 14, which the warning names, and it is given in strict mode too.
    const Bytes longHeader = chunk("MThd", {0x00, 0x01, 0x00, 0x01, 0x01, 0xE0, 0xAA, 0xBB}) + chunk("MTrk", eot);
    for (smf::ReadOptions options : {smf::ReadOptions(), strictly()}) {
        const smf::File read = smf::File::open(longHeader, options);
        ASSERT_TRUE(read.ok());
        ASSERT_EQ(read.warnings().size(), 1u);
        EXPECT_EQ(read.warnings()[0].text(),
                  "byte 14: header chunk of 8 bytes: the 2 bytes after the division ignored");
    }
}

// One warning per kind for the whole file, at the first occurrence; walking
// a track again (the merge after a check, say) counts nothing twice.
TEST(MidiFileLenient, OneWarningPerKind) {
    const Bytes file = smfFile(1, 480,
                               {{0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x3C, 0x00,
                                 0x00, 0xFF, 0x01, 0x00, 0x00, 0x3E, 0x00, 0x00, 0xFF, 0x2F, 0x00},
                                {0x00, 0xC0, 0x05},
                                {0x00, 0xC0, 0x06}});
    const smf::File read = smf::File::open(file);
    // The first walk goes track by track and the second is merged. The totals below must still be
    // those of one walk.
    for (int walk = 0; walk < 2; ++walk) {
        const Copied copied = copyThrough(read, walk == 1);
        EXPECT_EQ(copied.error, "");
    }
    const std::vector<smf::Diagnostic> warnings = read.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].text(), "byte " + std::to_string(firstBody + 9) +
                                      ": running status carried across a sysex or meta event (2 times in the file)");
    // Track 0 has 22 bytes, the next chunk header 8, and the body of track 1 is 3 long, so its
    // missing end is at firstBody + 22 + 8 + 3 = 55. Track 2 shows up just as the one more.
    EXPECT_EQ(warnings[1].text(),
              "byte " + std::to_string(firstBody + 22 + 8 + 3) +
                  ": track 1: no end of track; the track ends at its last event (in 1 more track too)");
}

TEST(MidiFileMerge, TickOrderTiesByTrackThenFileOrder) {
    // Each event is a note whose key names it: track in the tens, then its
    // place in the track.
    const auto note = [](uint8_t delta, uint8_t key) { return Bytes{delta, 0x90, key, 0x40}; };
    // The deltas put track 0 at ticks 0, 10, 10, 30 and track 1 at 0, 5, 10, 30. Track 2 has
    // nothing but its end at 0x32 = 50, and track 3 has two events at 10.
    const Bytes file = smfFile(1, 480,
                               {note(0, 0) + note(10, 1) + note(0, 2) + note(20, 3) + eot,
                                note(0, 10) + note(5, 11) + note(5, 12) + note(20, 13) + eot,
                                Bytes{0x32, 0xFF, 0x2F, 0x00}, note(10, 30) + note(0, 31) + eot});
    const smf::File read = smf::File::open(file);
    smf::Merge merge(read);
    smf::TrackEvent event;
    std::size_t track = 0;
    std::vector<std::pair<uint32_t, int>> order;
    while (merge.next(event, track)) {
        EXPECT_EQ(track, event.data1 / 10u);
        order.emplace_back(event.tick, event.data1);
    }
    EXPECT_FALSE(merge.failed());
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, int>>{
                         {0, 0}, {0, 10}, {5, 11}, {10, 1}, {10, 2}, {10, 12}, {10, 30}, {10, 31}, {30, 3}, {30, 13}}));
    // A track without events gives nothing to the merge, but its cursor must still have been read
    // to the end for its end tick to be known.
    EXPECT_EQ(merge.cursor(2).endTick(), 50u);
    EXPECT_EQ(merge.cursor(3).endTick(), 10u);
}

// Against a stable sort of every event by tick, over tracks of random
// lengths and ticks: the merge must give the same sequence.
TEST(MidiFileMerge, AgreesWithAStableSort) {
    // A fixed seed makes every run test the same files. The generator returns bits from 16 up
    // because the low bits of such a linear congruential sequence repeat after few steps.
    uint32_t seed = 12345;
    const auto random = [&seed](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % below;
    };
    for (int round = 0; round < 20; ++round) {
        // At most 12 tracks, so that the track number fits into the channel bits of the status
        // 0x90 | t.
        const std::size_t tracks = 1 + random(12);
        std::vector<Bytes> bodies(tracks);
        struct Ref {
            uint32_t tick;
            std::size_t track;
            uint8_t key;
        };
        std::vector<Ref> reference;
        for (std::size_t t = 0; t < tracks; ++t) {
            uint32_t tick = 0;
            const uint32_t count = random(40);
            for (uint32_t i = 0; i < count; ++i) {
                // About three deltas in four are 0, which makes many ties within and between
                // tracks. The largest is 299, so two bytes are enough for the quantity built
                // below: 299 is 2 * 128 + 43, written 0x82 0x2B.
                const uint32_t delta = random(4) == 0 ? random(300) : 0;
                tick += delta;
                const uint8_t key = static_cast<uint8_t>(i);
                Bytes vlq = delta >= 0x80 ? Bytes{static_cast<uint8_t>(0x80 | (delta >> 7)), uint8_t(delta & 0x7F)}
                                          : Bytes{static_cast<uint8_t>(delta)};
                bodies[t] = bodies[t] + vlq + Bytes{static_cast<uint8_t>(0x90 | t), key, 0x40};
                reference.push_back({tick, t, key});
            }
            bodies[t] = bodies[t] + eot;
        }
        // The comparison ignores the place inside a track. Events were added in file order, and
        // the stable sort keeps it for those equal in tick and track.
        std::stable_sort(reference.begin(), reference.end(), [](const Ref& a, const Ref& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
        });
        const Bytes file = smfFile(1, 480, bodies);
        const smf::File read = smf::File::open(file);
        smf::Merge merge(read);
        smf::TrackEvent event;
        std::size_t track = 0, i = 0;
        while (merge.next(event, track)) {
            // Stops before reference is read past its end if the merge gives too many events; the
            // count after the loop catches too few.
            ASSERT_LT(i, reference.size());
            EXPECT_EQ(event.tick, reference[i].tick) << "round " << round << ", event " << i;
            EXPECT_EQ(track, reference[i].track) << "round " << round << ", event " << i;
            EXPECT_EQ(event.data1, reference[i].key) << "round " << round << ", event " << i;
            ++i;
        }
        EXPECT_FALSE(merge.failed()) << merge.error().text();
        EXPECT_EQ(i, reference.size());
    }
}

// A malformed event ends the merge where it is reached, after every event
// that comes before it in the timeline.
TEST(MidiFileMerge, StopsAtTheFirstErrorReached) {
    // Track 0 has events at ticks 0 and 0x40, track 1 has one at 0x10 and a broken one at 0x20.
    // The merge must deliver the first of each track and stop at 0x20, so the event at 0x40 is
    // never handed out. The bad byte is the sixth of the second body, at firstBody + 10 + 8 + 5.
    const Bytes file = smfFile(1, 480,
                               {{0x00, 0xC0, 0x01, 0x40, 0xC0, 0x02, 0x00, 0xFF, 0x2F, 0x00},
                                {0x10, 0xC1, 0x03, 0x10, 0xC1, 0x90, 0x00, 0xFF, 0x2F, 0x00}});
    const smf::File read = smf::File::open(file);
    smf::Merge merge(read);
    smf::TrackEvent event;
    std::size_t track = 0;
    std::vector<uint32_t> ticks;
    while (merge.next(event, track)) ticks.push_back(event.tick);
    EXPECT_EQ(ticks, (std::vector<uint32_t>{0, 0x10}));
    ASSERT_TRUE(merge.failed());
    EXPECT_EQ(merge.error().text(), "byte " + std::to_string(firstBody + 10 + 8 + 5) + ": bad data byte 0x90");
}

// Format 2 tracks are patterns of their own: each is walked alone, from its
// own tick 0, in any order, and writes back as it was.
// A long track of every shape of event, built beside the events it must
// read as: delta times of one to four bytes, running status and full status,
// two- and three-byte messages, sysex and meta between them (lenient, so
// running status goes on across them), End of Track in the middle.
TEST(MidiFileTrackWalk, EveryShapeOfEvent) {
    uint32_t seed = 777;
    const auto random = [&seed](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    // Puts the low seven bits last and adds the higher groups in front, with bit 7 set to mark
    // that more follows: 0x80 gives 0x81 0x00, and 0 gives a single 0x00.
    const auto vlq = [](uint32_t value) {
        Bytes out{static_cast<uint8_t>(value & 0x7F)};
        while (value >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
        return out;
    };
    Bytes body;
    std::vector<Event> expected;
    uint32_t tick = 0;
    // The status that a message may leave out. It starts at 0, which no channel status equals, so
    // the first message spells its own out, and sysex and meta events do not clear it, as the
    // lenient read expects.
    uint8_t running = 0;
    for (int i = 0; i < 20000; ++i) {
        // The values lie on both sides of each change in length, from one byte to four. About
        // three picks in four take one of the first three, which helps to keep the sum of 20000
        // deltas within 32 bits.
        const uint32_t deltas[] = {0, 1, 0x7F, 0x80, 0x3FFF, 0x4000, 0x1FFFFF, 0x200000};
        const uint32_t delta = deltas[random(4) == 0 ? random(8) : random(3)];
        tick += delta;
        body = body + vlq(delta);
        const uint32_t kind = random(20);
        if (kind == 0) {
            body = body + Bytes{0xF0, 0x02, 0x01, 0xF7};
            expected.push_back(sysex(tick, {0xF0, 0x01, 0xF7}));
        } else if (kind == 1) {
            body = body + Bytes{0xFF, 0x01, 0x01, 'a'};
            expected.push_back(meta(tick, {0x01, 'a'}));
        } else if (kind == 2 && i > 0) {
            // A skipped End of Track adds nothing to expected, but its delta is already in tick,
            // so the next event has to arrive with both times joined. The first round is excluded,
            // so the track does not open with one.
            body = body + Bytes{0xFF, 0x2F, 0x00};
        } else {
            const uint8_t status = static_cast<uint8_t>(0x80 + random(0x70));
            const uint8_t data1 = static_cast<uint8_t>(random(128)), data2 = static_cast<uint8_t>(random(128));
            if (status != running || random(2)) body.push_back(status);
            running = status;
            Bytes data = {status, data1};
            if (smf::channelMessageLength(status) == 3) data.push_back(data2);
            body.insert(body.end(), data.begin() + 1, data.end());
            expected.push_back(channel(tick, data));
        }
    }
    body = body + eot;
    const Bytes file = smfFile(1, 480, {body});
    const smf::File read = smf::File::open(file);
    smf::TrackCursor cursor = read.track(0);
    smf::TrackEvent event;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(cursor.next(event)) << i << ": " << cursor.error().text();
        ASSERT_EQ(smf::toEvent(event), expected[i]) << i;
    }
    // After the last event next() gives false without an error, and the end tick includes the time
    // of any skipped End of Track after it.
    EXPECT_FALSE(cursor.next(event));
    EXPECT_FALSE(cursor.failed());
    EXPECT_EQ(cursor.endTick(), tick);
}

TEST(MidiFileTrackWalk, Format2TracksAlone) {
    const Bytes patternA = {0x00, 0xC0, 0x05, 0x64, 0x90, 0x3C, 0x40, 0x64, 0xFF, 0x2F, 0x00};
    const Bytes patternB = {0x00, 0xC0, 0x07, 0x32, 0x90, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    const Bytes file = smfFile(2, 480, {patternA, patternB});
    const smf::File read = smf::File::open(file);
    ASSERT_EQ(read.format(), 2);
    smf::TrackEvent event;
    // The later track is walked first to show that a cursor needs no earlier one. Both begin at
    // tick 0: the second pattern has its note at 0x32 = 50, the first at 0x64 = 100 and its end
    // another 100 later.
    for (std::size_t t : {std::size_t(1), std::size_t(0)}) {
        smf::TrackCursor cursor = read.track(t);
        EXPECT_EQ(cursor.track(), t);
        std::vector<uint32_t> words, ticks;
        while (cursor.next(event)) {
            words.push_back(event.word());
            ticks.push_back(event.tick);
        }
        EXPECT_FALSE(cursor.failed());
        if (t == 1) {
            EXPECT_EQ(words, (std::vector<uint32_t>{0x07C0, 0x404090}));
            EXPECT_EQ(ticks, (std::vector<uint32_t>{0, 50}));
            EXPECT_EQ(cursor.endTick(), 50u);
        } else {
            EXPECT_EQ(words, (std::vector<uint32_t>{0x05C0, 0x403C90}));
            EXPECT_EQ(ticks, (std::vector<uint32_t>{0, 100}));
            EXPECT_EQ(cursor.endTick(), 200u);
        }
        smf::Writer one(2, 480, 1);
        cursor = read.track(t);
        while (cursor.next(event)) one.copy(0, event);
        one.endAt(0, cursor.endTick());
        EXPECT_EQ(one.bytes(), smfFile(2, 480, {t == 1 ? patternB : patternA}));
    }
}

// Files built through the Writer, byte for byte; where a file holds nothing
// a song drops (unknown chunks, what lies past a message's length), the song
// it reads as writes the same bytes.
TEST(MidiFileWriter, GoldenBytes) {
    const uint8_t tempo[] = {0x07, 0xA1, 0x20};
    const uint8_t universal[] = {0x7E, 0x7F, 0xF7};
    const uint8_t escaped[] = {0xF3, 0x01};
    const uint8_t two[] = {1, 2};
    struct Case {
        const char* name;
        std::size_t tracks;
        std::function<void(smf::Writer&)> build;
        Bytes expected;
        std::optional<Song> song;
    };
    const Case cases[] = {
        {"every kind of event, minimal delta times, End of Track past the last", 2,
         [&](smf::Writer& writer) {
             writer.meta(0, 0, 0x51, {tempo, 3});
             writer.channel(0, 0, 0x00643C90);
             writer.channel(0, 0x80, 0x00003C80);
             writer.channel(0, 0x80, 0x000005C0);
             writer.sysex(0, 0x80, 0xF0, {universal, 3});
             writer.sysex(0, 0x80, 0xF7, {escaped, 2});
             // The last event is at 0x80, so the end delta is 0x4000, the smallest that needs
             // three bytes: 0x81 0x80 0x00.
             writer.endAt(0, 0x4080);
             writer.endAt(1, 0);
         },
         header(1, 2, 96) + chunk("MTrk", {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3C, 0x64, 0x81,
                                           0x00, 0x80, 0x3C, 0x00, 0x00, 0xC0, 0x05, 0x00, 0xF0, 0x03, 0x7E, 0x7F,
                                           0xF7, 0x00, 0xF7, 0x02, 0xF3, 0x01, 0x81, 0x80, 0x00, 0xFF, 0x2F, 0x00}) +
             chunk("MTrk", eot),
         makeSong(1, 96,
                  {Track{{meta(0, {0x51, 0x07, 0xA1, 0x20}), channel(0, {0x90, 0x3C, 0x64}),
                          channel(0x80, {0x80, 0x3C, 0x00}), channel(0x80, {0xC0, 0x05}),
                          sysex(0x80, {0xF0, 0x7E, 0x7F, 0xF7}), sysex(0x80, {0xF7, 0xF3, 0x01})},
                         0x4080},
                   Track{{}, 0}})},
        {"unknown chunks in place, bytes past a message's length left out", 2,
         [&](smf::Writer& writer) {
             // The last argument is the number of tracks that come before the chunk: 0 puts it
             // ahead of the first, 1 between the two and 2 behind the last.
             writer.chunk("XFIH", {two, 2}, 0);
             writer.channel(0, 0, 0x00403C90);
             writer.channel(0, 0x7F, 0xFFFF05C0);
             writer.meta(0, 0xFF, 0x51, {tempo, 3});
             writer.sysex(0, 0x40FE, 0xF0, {universal, 3});
             writer.sysex(0, 0x40FE, 0xF7, {});
             writer.channel(0, 0x40FE, 0x12003C80);
             writer.endAt(0, 0x40FF);
             writer.chunk("ABCD", {}, 1);
             writer.chunk("ZZZZ", {two, 1}, 2);
             writer.endAt(1, 0x0FFFFFFF);
         },
         header(1, 2, 96) + chunk("XFIH", {1, 2}) +
             chunk("MTrk", {0x00, 0x90, 0x3C, 0x40, 0x7F, 0xC0, 0x05, 0x81, 0x00, 0xFF, 0x51,
                            0x03, 0x07, 0xA1, 0x20, 0xFF, 0x7F, 0xF0, 0x03, 0x7E, 0x7F, 0xF7,
                            0x00, 0xF7, 0x00, 0x00, 0x80, 0x3C, 0x00, 0x01, 0xFF, 0x2F, 0x00}) +
             chunk("ABCD", {}) + chunk("MTrk", {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x2F, 0x00}) + chunk("ZZZZ", {1}),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        smf::Writer writer(1, 96, c.tracks);
        c.build(writer);
        EXPECT_TRUE(writer.ok()) << writer.error();
        // size() is asked before bytes(), so it has to foretell the finished length, the End of
        // Track events and chunk headers included.
        EXPECT_EQ(writer.size(), c.expected.size());
        EXPECT_EQ(writer.bytes(), c.expected);
        EXPECT_EQ(writer.bytes(), c.expected) << "a second finish";
        if (!c.song) continue;
        std::string error;
        EXPECT_EQ(smf::write(*c.song, &error), c.expected) << error;
        const smf::ReadResult back = smf::read(c.expected);
        ASSERT_TRUE(back.ok) << back.error;
        EXPECT_EQ(back.song, *c.song);
    }
}

TEST(MidiFileWriter, DeltaTimesAtEveryLengthBoundary) {
    const std::vector<std::pair<uint32_t, Bytes>> deltas = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x81, 0x00}},
        {0x3FFF, {0xFF, 0x7F}},
        {0x4000, {0x81, 0x80, 0x00}},
        {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
        {0x200000, {0x81, 0x80, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    smf::Writer writer(0, 480, 1);
    Bytes body;
    uint32_t tick = 0;
    // Each message is placed exactly one delta after the last, so the body must hold the
    // quantities of the table in turn. The status 0xD3 is repeated every time because channel()
    // was not told that running status may be used.
    for (const auto& [delta, vlq] : deltas) {
        tick += delta;
        writer.channel(0, tick, 0x7FD3);
        body = body + vlq + Bytes{0xD3, 0x7F};
    }
    EXPECT_EQ(writer.bytes(), smfFile(0, 480, {body + eot}));
}

// Enough events and payload to fill many blocks, one payload larger than
// any block: what reads back is what went in.
TEST(MidiFileWriter, ManyBlocksReadBack) {
    smf::Writer writer(1, 480, 2);
    Bytes big(3 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    for (uint32_t i = 0; i < 300000; ++i) {
        // Channel, key and velocity come from i, so the reading loop can compute the same word
        // again without a stored copy. i / 3 never falls, as the writer needs, and i % 2 takes the
        // tracks in turn.
        writer.channel(i % 2, i / 3, 0x90 | (i % 16) | ((i % 128) << 8) | (((i / 128) % 128) << 16));
        // This holds for 7, 50007 and so on, six times in all. Those numbers are odd, so the
        // message before it went to track 1 as well, and the reading loop can expect the payload
        // right behind it on the same cursor.
        if (i % 50000 == 7) writer.meta(1, i / 3, 0x7F, {big.data(), big.size() - i});
    }
    ASSERT_TRUE(writer.ok()) << writer.error();
    const Bytes written = writer.bytes();
    EXPECT_EQ(written.size(), writer.size());
    const smf::File read = smf::File::open(written, strictly());
    ASSERT_TRUE(read.ok()) << read.error().text();
    smf::TrackCursor cursors[2] = {read.track(0), read.track(1)};
    smf::TrackEvent event;
    for (uint32_t i = 0; i < 300000; ++i) {
        smf::TrackCursor& cursor = cursors[i % 2];
        ASSERT_TRUE(cursor.next(event)) << i;
        const uint32_t word = 0x90 | (i % 16) | ((i % 128) << 8) | (((i / 128) % 128) << 16);
        ASSERT_EQ(event.word(), word) << i;
        ASSERT_EQ(event.tick, i / 3);
        if (i % 50000 == 7) {
            ASSERT_TRUE(cursor.next(event));
            ASSERT_EQ(event.payload.size, big.size() - i);
            EXPECT_TRUE(std::equal(big.begin(), big.end() - i, event.payload.data)) << i;
        }
    }
    for (smf::TrackCursor& cursor : cursors) {
        EXPECT_FALSE(cursor.next(event));
        EXPECT_FALSE(cursor.failed());
    }
}

TEST(MidiFileWriter, RefusesWhatItCannotWrite) {
    struct Case {
        const char* name;
        std::function<void(smf::Writer&)> feed;
        std::string reason;
    };
    // One byte of data is declared as 0x10000000 bytes further down. The writer has to refuse the
    // length before it touches the payload, or it would read past this byte.
    const uint8_t byte = 0;
    const std::vector<Case> cases = {
        {"tick before the previous one",
         [](smf::Writer& w) {
             w.channel(1, 10, 0x05C0);
             w.channel(1, 5, 0x05C0);
         },
         "track 1: tick 5 before the previous event's tick 10"},
        {"delta time too large", [](smf::Writer& w) { w.channel(0, 0x10000000, 0x05C0); },
         "track 0: tick 268435456: delta time beyond 0x0FFFFFFF"},
        {"end of track too far", [](smf::Writer& w) { w.endAt(1, 0x10000000); },
         "track 1: end of track delta time beyond 0x0FFFFFFF"},
        {"payload too long",
         [&byte](smf::Writer& w) {
             w.sysex(0, 0, 0xF0, {&byte, 0x10000000});
         },
         "track 0: tick 0: payload beyond 0x0FFFFFFF bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        smf::Writer writer(1, 480, 2);
        c.feed(writer);
        EXPECT_TRUE(writer.bytes().empty());
        EXPECT_EQ(writer.error(), c.reason);
    }
    for (const auto& [writer, reason] : std::vector<std::pair<std::shared_ptr<smf::Writer>, std::string>>{
             {std::make_shared<smf::Writer>(0, 480, 2), "format 0 with 2 tracks"},
             {std::make_shared<smf::Writer>(3, 480, 1), "unknown format 3"},
             {std::make_shared<smf::Writer>(1, 0x8001, 1), "unknown smpte frame rate 128"},
             {std::make_shared<smf::Writer>(1, 480, 65536), "more than 65535 tracks"}}) {
        // An event added after a bad format or division must not replace the error that the writer
        // already has.
        if (reason != "more than 65535 tracks") writer->channel(0, 0, 0x05C0);
        EXPECT_FALSE(writer->ok());
        EXPECT_EQ(writer->error(), reason);
        EXPECT_TRUE(writer->bytes().empty());
    }
    smf::Writer fine(1, 480, 1);
    std::size_t calls = 0;
    // finish() hands the file out in pieces and stops when the callback gives false. This one
    // accepts the first piece and refuses the second, so finish() must fail and must not call
    // again: a third call would make calls 3.
    EXPECT_FALSE(fine.finish([&calls](const uint8_t*, std::size_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2u);
}

// What the file declares (lengths, counts) never makes the reader go past
// the buffer, which is exactly as long as the file. In both modes.
TEST(MidiFileBounds, HugeDeclaredLengthsAndTruncatedQuantities) {
    const auto track = [](const Bytes& body) { return smfFile(1, 480, {body}); };
    // A quantity is truncated when the chunk ends while bit 7 still announces another byte, as in
    // 0x8F at the end, and bad when it runs past four bytes. The third case is the narrowest: a
    // length of 5 over a body of 4.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {text("MThd") + be(0xFFFFFFFF, 4) + be(1, 2) + be(1, 2) + be(480, 2), "byte 0: truncated header"},
        {header(1, 1, 480) + text("MTrk") + be(0xFFFFFFFF, 4) + eot, "byte 14: truncated chunk"},
        {header(1, 1, 480) + text("MTrk") + be(5, 4) + eot, "byte 14: truncated chunk"},
        {header(1, 0xFFFF, 480) + chunk("MTrk", eot), "byte 26: file ends after 1 of 65535 track chunks"},
        {track({0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0xFF, 0x2F, 0x00}),
         "byte 25: meta event length past end of chunk"},
        {track({0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F}), "byte 24: sysex length past end of chunk"},
        {track({0x00, 0xF7, 0x8F}), "byte 24: truncated variable-length quantity"},
        {track({0xFF, 0xFF, 0xFF}), "byte 22: truncated variable-length quantity"},
        {track({0x00, 0xFF, 0x01, 0x80}), "byte 25: truncated variable-length quantity"},
        {track({0x00, 0xFF, 0x2F, 0x81}), "byte 25: truncated variable-length quantity"},
        {track({0x00, 0xFF, 0x2F, 0x80, 0x80, 0x80, 0x80, 0x00}), "byte 25: bad variable-length quantity"},
        {track({0x00, 0x90, 0x3C}), "byte 25: truncated event"},
        {track({0x00, 0xFF}), "byte 24: truncated event"},
    };
    for (const auto& [file, error] : cases) {
        SCOPED_TRACE(error);
        // Lenient reading forgives none of these, so the same text is expected from both modes.
        EXPECT_EQ(firstError(file, {}), error);
        EXPECT_EQ(firstError(file, strictly()), error);
    }
}

// Every prefix of a file with every kind of event, read both ways: an error
// inside the prefix, or a file read whole.
TEST(MidiFileBounds, EveryPrefix) {
    // The second track has no End of Track, and two zero bytes follow the last chunk, so the
    // lenient read has something to repair in the uncut file too.
    const Bytes file =
        riff(smfFile(1, 480,
                     {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x01, 'x',
                       0x81, 0x00, 0x3C, 0x00, 0x00, 0xF0, 0x02, 0x7E, 0xF7, 0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00},
                      {0x00, 0xE0, 0x00, 0x40}}) +
                 chunk("XFKM", {1, 2, 3}) + Bytes{0, 0},
             chunk("LIST", text("INFO")));
    for (std::size_t length = 0; length <= file.size(); ++length) {
        const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
        for (bool strict : {false, true}) {
            smf::ReadOptions options;
            options.strict = strict;
            const ExactBuffer buffer(prefix);
            const smf::File read = smf::File::open(buffer.data(), buffer.size(), options);
            const Copied copied = copyThrough(read, true);
            // An error is a proper answer for a cut file. When there is none, the copy must pass a
            // strict read and come out the same when copied again.
            if (!copied.error.empty()) continue;
            const smf::File back = smf::File::open(copied.bytes, strictly());
            EXPECT_TRUE(back.ok()) << length;
            EXPECT_EQ(copyThrough(back, false).bytes, copied.bytes) << length;
        }
        const smf::ReadResult result = smf::read(prefix.data(), prefix.size(), smf::ReadOptions());
        if (!result.ok) {
            // The offset may be the end of the prefix, where something was missing, but not beyond
            // it.
            EXPECT_LE(result.errorOffset, length);
        }
    }
    // The uncut file must read without an error, so the loop cannot pass by having every length
    // refused.
    EXPECT_EQ(copyThrough(file).error, "");
}

}  // namespace
