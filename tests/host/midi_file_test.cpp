/*
 * Checks the host's Standard MIDI File reader and writer against files assembled byte by byte, and
 * the helpers that turn channel messages into 32-bit words and back. Small builders produce
 * chunks, headers and whole files as byte vectors, while matching builders produce the events and
 * songs those bytes stand for. Valid files go through read, write and read again, with the song
 * compared after both reads. Malformed files are paired with the exact offset and message the
 * reader has to report, and unwritable songs with the writer's message. The printing functions at
 * the top turn a failed comparison into readable text.
 */
#include "host/midi_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace smf {

// Readable failure output instead of gtest's raw object bytes.
void PrintTo(const Event& event, std::ostream* os) {
    // Indexed by the numeric value of the event's kind, so the order of these names has to follow
    // the order of the enum.
    static const char* kinds[] = {"channel", "sysex", "meta"};
    *os << "{" << event.tick << " " << kinds[static_cast<int>(event.kind)];
    for (uint8_t byte : event.data) {
        // Room for a space, two hex digits and the terminating null, which is what one byte prints
        // as.
        char text[4];
        std::snprintf(text, sizeof text, " %02X", byte);
        *os << text;
    }
    *os << "}";
}

// Sits in the namespace of Song so that gtest finds it by argument-dependent lookup. Tracks go on
// lines of their own, which makes a mismatch inside a long song easier to locate.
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

// The left operand is taken by value, so its copy is extended and returned while the caller's
// vector stays as it was. This lets shared pieces such as the end-of-track bytes be reused in many
// files.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the lowest count bytes of value, most significant first, the byte order of MIDI file
// headers and chunk lengths. be(480, 2) gives 01 E0. Bits above count bytes are dropped without
// notice, and count must lie between 1 and 4 to keep the shift within 32 bits.
Bytes be(uint32_t value, int count) {
    Bytes out;
    for (int shift = (count - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
    return out;
}

// Builds the four id characters, a 4-byte length and the body. The id must have at least four
// characters, since exactly four are copied and the string's terminator is left out. The length
// covers the body alone, not the 8 bytes in front of it.
Bytes chunk(const char* id, const Bytes& body) {
    return Bytes(id, id + 4) + be(static_cast<uint32_t>(body.size()), 4) + body;
}

// The track count is written as given and not compared with anything, which lets tests declare
// more or fewer tracks than the file holds.
Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
    return chunk("MThd", be(format, 2) + be(tracks, 2) + be(division, 2));
}

// The declared track count comes from the number of bodies, so it matches the chunks that follow.
// Bodies are copied in unchanged: a valid one has to bring its own delta times and end of track.
Bytes smfFile(uint16_t format, uint16_t division, const std::vector<Bytes>& bodies) {
    Bytes out = header(format, static_cast<uint16_t>(bodies.size()), division);
    for (const Bytes& body : bodies) out = out + chunk("MTrk", body);
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A delta of zero followed by the end-of-track meta event with length zero. A body that needs a
// later end has to spell out its own delta instead.
const Bytes eot = {0x00, 0xFF, 0x2F, 0x00};

// The data starts with the status byte, even where the file bytes rely on running status. The tick
// is absolute, counted from the start of the track, not a delta.
Event channel(uint32_t tick, Bytes data) { return Event{tick, Event::Kind::channel, std::move(data)}; }

// The data keeps the lead byte F0 or F7, but not the length that follows it in the file. A closing
// F7 is ordinary payload and appears in the data if the file has it.
Event sysex(uint32_t tick, Bytes data) { return Event{tick, Event::Kind::sysex, std::move(data)}; }

// The data starts with the meta type. The FF in front and the length behind it exist in the file
// alone, so a tempo of FF 51 03 07 A1 20 becomes 51 07 A1 20.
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

// Pins the writer's output against bytes written out by hand, so a mistake shared by reader and
// writer cannot cancel itself out as it could in a round trip.
TEST(MidiFileWrite, GoldenBytes) {
    const Song song = makeSong(
        1, 96,
        {Track{{meta(0, {0x51, 0x07, 0xA1, 0x20}), channel(0, {0x90, 0x3C, 0x64}), channel(0x80, {0x80, 0x3C, 0x00}),
                channel(0x80, {0xC0, 0x05}), sysex(0x80, {0xF0, 0x7E, 0x7F, 0xF7}), sysex(0x80, {0xF7, 0xF3, 0x01})},
               0x4080},
         Track{{}, 0}});
    // The first track body is 0x24 = 36 bytes long. Tick 0x80 is the first value that needs two
    // delta bytes, 81 00. The events after it at the same tick get a delta of 00, and the end of
    // track lies 0x4080 - 0x80 = 0x4000 ticks on, the first value that needs three bytes, 81 80
    // 00. The second track has no events and still gets its 4-byte end of track.
    const Bytes expected = {'M',  'T',  'h',  'd',  0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x60,
                            'M',  'T',  'r',  'k',  0x00, 0x00, 0x00, 0x24, 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1,
                            0x20, 0x00, 0x90, 0x3C, 0x64, 0x81, 0x00, 0x80, 0x3C, 0x00, 0x00, 0xC0, 0x05, 0x00,
                            0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x00, 0xF7, 0x02, 0xF3, 0x01, 0x81, 0x80, 0x00, 0xFF,
                            0x2F, 0x00, 'M',  'T',  'r',  'k',  0x00, 0x00, 0x00, 0x04, 0x00, 0xFF, 0x2F, 0x00};
    std::string error;
    EXPECT_EQ(smf::write(song, &error), expected) << error;
}

// Pairs a file with the song it must be read as. The file may hold things the song does not keep,
// such as running status or unknown chunks; canonical is false for those.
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
    for (uint32_t i = 1; i <= 16; ++i) {
        // FF FF FF 7F is the variable-length form of 0x0FFFFFFF, and FF 01 00 is an empty meta
        // event of type 1. One round is therefore 7 bytes.
        longBody = longBody + Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00};
        // The product still fits at the last round: 16 * 0x0FFFFFFF = 0xFFFFFFF0. The remaining
        // delta of 0x0F then brings the end to 0xFFFFFFFF.
        longTrack.events.push_back(meta(i * 0x0FFFFFFFu, {0x01}));
    }
    longBody = longBody + Bytes{0x0F, 0xFF, 0x2F, 0x00};
    longTrack.endTick = 0xFFFFFFFF;

    // Some inputs are chosen to catch a particular shortcut. The XFIH body spells MTrk, so a
    // reader that searches for the id instead of stepping by chunk length would go wrong. The late
    // MThd chunk has to be skipped like an unknown one and must not replace the first header. The
    // delta 83 60 is 3 * 128 + 96 = 480. The delta 80 80 00 is a long way to write zero, which the
    // writer shortens to 00, so that case is not canonical. An F0 event of length zero keeps its
    // lead byte as its whole data.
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
             chunk("MThd", {0x00, 0x00, 0x00, 0x05, 0x00, 0x60}),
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

TEST(MidiFile, ValidFilesReadAndRoundTrip) {
    for (const ValidCase& c : validCases()) {
        SCOPED_TRACE(c.name);
        const smf::ReadResult result = smf::read(c.file);
        // A failed ASSERT leaves the whole test, so the remaining cases are not run. The
        // comparisons below use EXPECT and let the loop go on.
        ASSERT_TRUE(result.ok) << "byte " << result.errorOffset << ": " << result.error;
        EXPECT_EQ(result.song, c.song);

        std::string error;
        const Bytes written = smf::write(c.song, &error);
        // An empty result is how the writer reports failure. Even a song without tracks yields a
        // 14-byte header.
        ASSERT_FALSE(written.empty()) << error;
        if (c.canonical) {
            EXPECT_EQ(written, c.file);
        }
        // Reading the written bytes again also covers the cases that are not canonical: their
        // bytes may differ from the input, but the song must not.
        const smf::ReadResult again = smf::read(written);
        ASSERT_TRUE(again.ok) << "byte " << again.errorOffset << ": " << again.error;
        EXPECT_EQ(again.song, c.song);
    }
}

// The song claims an end at tick 100 while its event lies at 300. A delta cannot be negative, so
// the writer has to move the end to the last event, and 300 is what comes back.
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
    // Ticks repeat as 30, 20, 10, 0 while the note number rises, giving ten events at each of the
    // four ticks. The note number tells events at the same tick apart.
    for (uint8_t note = 0; note < 40; ++note)
        track.events.push_back(channel((39 - note) % 4 * 10u, {0x90, note, 0x40}));
    std::vector<Event> expected;
    // Collects the events in one pass per tick, which gives the stable order without calling a
    // sort that could share the writer's mistake.
    for (uint32_t tick = 0; tick <= 30; tick += 10)
        for (const Event& event : track.events)
            if (event.tick == tick) expected.push_back(event);

    const smf::ReadResult back = smf::read(smf::write(makeSong(1, 480, {track})));
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.song.tracks[0].events, expected);
}

// One malformed file with the position and the exact text of the error. The offset counts from the
// start of the file, not from the start of a track or chunk.
struct BadCase {
    const char* name;
    Bytes file;
    std::size_t offset;
    std::string reason;
};

std::vector<BadCase> badCases() {
    // A 26-byte file: 14 of header, 8 of track chunk header and 4 of end of track. Several cases
    // damage it or append to it, so its size is also the offset of whatever comes after.
    const Bytes good = smfFile(1, 480, {eot});
    const auto track = [](const Bytes& body) { return smfFile(1, 480, {body}); };

    // The same sixteen deltas as in the largest valid file, reaching 0xFFFFFFF0. The last delta is
    // 0x10 instead of 0x0F, which goes one tick past what 32 bits hold.
    Bytes overflowBody;
    for (int i = 0; i < 16; ++i) overflowBody = overflowBody + Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00};
    overflowBody = overflowBody + Bytes{0x10, 0xFF, 0x2F, 0x00};

    // Offsets name the start of the faulty item: 4, 8, 10 and 12 are the header's length, format,
    // track count and division. A bad quantity or length is reported at its first byte, whereas a
    // message that is cut off is reported where the data ends. In the case with meta length 6,
    // five bytes remain, so it is too long by just one. For the second track, 22 + 4 + 8 + 1 = 35
    // skips the first body, the next chunk header and the delta.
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
        // A failed read must not hand out partial results, even when an earlier track was read
        // without error, as in the case with the fault in the second track.
        EXPECT_TRUE(result.song.tracks.empty());
    }
}

TEST(MidiFileRead, SystemStatusBytesRejectedInTracks) {
    for (int status = 0xF1; status <= 0xFE; ++status) {
        // F7 is a valid lead byte for sysex data in a file. F0 and FF, the other two accepted
        // values from F0 up, lie outside the loop's range.
        if (status == 0xF7) continue;
        const Bytes file = smfFile(1, 480, {{0x00, static_cast<uint8_t>(status), 0x00, 0x00, 0xFF, 0x2F, 0x00}});
        const smf::ReadResult result = smf::read(file);
        char expected[48];
        std::snprintf(expected, sizeof expected, "status 0x%02X not allowed in a track", status);
        EXPECT_FALSE(result.ok) << expected;
        // The status comes right after the one-byte delta, so it is the second byte of the body.
        EXPECT_EQ(result.errorOffset, firstBody + 1) << expected;
        EXPECT_EQ(result.error, expected);
    }
}

// A null pointer with size zero has to give the same error as an empty file, without the reader
// touching the pointer.
TEST(MidiFileRead, NullBufferOfZeroLength) {
    const smf::ReadResult result = smf::read(nullptr, 0);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "truncated header");
}

// A song the writer must refuse, with the exact message. The message names the track and event
// where the fault belongs to one, counting both from zero.
struct UnwritableCase {
    const char* name;
    Song song;
    std::string reason;
};

TEST(MidiFileWrite, RejectsWhatItCannotWrite) {
    // Puts a valid track first, so the faulty one has index 1. A writer that reported index 0
    // regardless of the track would be caught here.
    const auto oneTrack = [](std::vector<Event> events, uint32_t endTick = 0) {
        return makeSong(1, 480, {Track{{channel(0, {0xC0, 0x01})}, 0}, Track{std::move(events), endTick}});
    };
    // Limits are exceeded by the smallest step: 0x10000000 is one more than four 7-bit groups can
    // hold, and 65536 tracks are one more than the header's 16-bit count. In the division 0x8001
    // the high byte 0x80 is -128 as a signed byte, hence the frame rate of 128 in the message.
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
        // The result must be empty even though the first track could have been written, so a
        // caller cannot save half a song.
        EXPECT_TRUE(smf::write(c.song, &error).empty());
        EXPECT_EQ(error, c.reason);
    }
}

// Both the event and the end of track sit exactly at the largest delta: 0x1FFFFFFE - 0x0FFFFFFF =
// 0x0FFFFFFF. It is the accepted side of the limit that the rejection cases cross by one.
TEST(MidiFileWrite, LargestDeltaWritten) {
    const Song song = makeSong(1, 480, {Track{{channel(0x0FFFFFFF, {0xC0, 0x01})}, 0x1FFFFFFE}});
    const smf::ReadResult back = smf::read(smf::write(song));
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.song, song);
}

TEST(MidiFile, ChannelMessageLengthOverAllStatuses) {
    for (int status = 0; status < 256; ++status) {
        std::size_t expected = 0;
        // The length includes the status byte. Statuses C0 to DF carry one data byte and the other
        // channel statuses two, while data bytes and system statuses give 0.
        if (status >= 0x80 && status < 0xF0) expected = (status >= 0xC0 && status < 0xE0) ? 2 : 3;
        EXPECT_EQ(smf::channelMessageLength(static_cast<uint8_t>(status)), expected) << "status " << status;
    }
}

// A word holds the status in its lowest byte, the first data byte in bits 8 to 15 and the second
// in bits 16 to 23. So 0x00403C90 stands for 90 3C 40.
TEST(MidiFile, WordsFromAndToModules) {
    struct WordCase {
        const char* name;
        uint32_t word;
        Bytes data;       // empty: no event
        // Differs from the incoming word where that had bits the message does not use: 0xFFFF05C0
        // comes back as 0x000005C0.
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
        // The word has no room for a time, so the tick is passed beside it and must turn up
        // unchanged in the event.
        const std::optional<Event> event = smf::fromWord(77, c.word);
        if (c.data.empty()) {
            EXPECT_FALSE(event.has_value());
            continue;
        }
        // Has to be an ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(*event, channel(77, c.data));
        EXPECT_EQ(smf::toWord(*event), c.packed);
    }
    // Events that do not fit a word pack into 0: sysex, meta and a channel message of the wrong
    // length. Zero cannot be mistaken for a message, since its low byte is not a status and the
    // zero word above gives no event.
    EXPECT_EQ(smf::toWord(sysex(0, {0xF0, 0xF7})), 0u);
    EXPECT_EQ(smf::toWord(meta(0, {0x51, 0x07, 0xA1, 0x20})), 0u);
    EXPECT_EQ(smf::toWord(channel(0, {0x90, 0x3C})), 0u);
}

}  // namespace
