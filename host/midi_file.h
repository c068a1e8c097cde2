// Standard MIDI File reading and writing on byte buffers.
//
// The host reads a file, hands every channel message to a module, replaces
// it with what the module answers and writes the song back. Everything here
// works on memory only; opening and reading files is the caller's business.
//
// What a read keeps is exactly what a write needs to produce an equivalent
// file: the header words, every track event with its absolute tick, and each
// track's End of Track tick. What a read drops cannot come back: unknown
// chunks, extra header bytes and the choice between running and full status.
#ifndef HOST_MIDI_FILE_H
#define HOST_MIDI_FILE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace smf {

struct Event {
    enum class Kind : uint8_t { channel, sysex, meta };

    uint32_t tick = 0;  // absolute, from the start of the track
    Kind kind = Kind::channel;
    // channel: the whole message, status byte first (running status is always
    //          expanded), exactly channelMessageLength(data[0]) bytes.
    // sysex:   0xF0 or 0xF7, then the bytes that follow the length in the file.
    // meta:    the type byte, then the payload. End of Track is never an event;
    //          it lives in Track::endTick.
    std::vector<uint8_t> data;

    bool operator==(const Event& other) const;
    bool operator!=(const Event& other) const { return !(*this == other); }
};

struct Track {
    std::vector<Event> events;  // in tick order after a read
    uint32_t endTick = 0;       // the End of Track tick; raised to the last event's on write
    bool operator==(const Track& other) const;
    bool operator!=(const Track& other) const { return !(*this == other); }
};

struct Song {
    uint16_t format = 1;
    // The raw header word: ticks per quarter note when bit 15 is clear, else
    // a negative frame rate in the high byte and ticks per frame in the low.
    uint16_t division = 480;
    std::vector<Track> tracks;
    bool operator==(const Song& other) const;
    bool operator!=(const Song& other) const { return !(*this == other); }
};

struct ReadResult {
    bool ok = false;
    Song song;                    // empty unless ok
    std::size_t errorOffset = 0;  // from the start of the buffer
    std::string error;            // short, lower case; empty when ok
};

// Strict, so that an accepted file is one that was understood whole and
// writes back meaning the same thing: every chunk must fit in the buffer
// (trailing bytes too short to be a chunk are an error), MTrk chunks beyond
// the header's count are an error rather than dropped, and an End of Track
// with a payload is an error since the payload could not be written back.
// The division must give a time base: nonzero ticks per quarter note, or a
// frame rate of 24, 25, 29 or 30 with nonzero ticks per frame. A non-minimal
// delta time is accepted; it reads as its value.
ReadResult read(const uint8_t* bytes, std::size_t size);
ReadResult read(const std::vector<uint8_t>& bytes);

// Writes MThd with length 6, then one MTrk per track: minimal delta times,
// a full status byte on every channel message (no running status), sysex and
// meta events as stored, End of Track last at max(endTick, last event tick).
// Events of a track are stable-sorted by tick, so events sharing a tick keep
// their order. Returns an empty vector, and the reason in *error when given,
// if the song cannot be written as it is: a malformed event, an End of Track
// meta among the events, a delta time beyond 0x0FFFFFFF, an unknown format,
// format 0 without exactly one track, more than 65535 tracks or an unusable
// division. Nothing is repaired or dropped.
std::vector<uint8_t> write(const Song& song, std::string* error = nullptr);

// Total length of a channel message, status included: 3, or 2 for program
// change (0xCn) and channel pressure (0xDn). 0 for anything but 0x80-0xEF.
std::size_t channelMessageLength(uint8_t status);

// Empty when the event is well formed, else why it cannot be written.
std::string checkEvent(const Event& event);

// The 32-bit message word a module exchanges: status in bits 0-7, first data
// byte in bits 8-15, second in 16-23, the rest zero. 0 (never a valid word)
// for an event that is not a well-formed channel message.
uint32_t toWord(const Event& event);

// A channel event at tick from a module's word. Bytes past the message's
// length are ignored, as a module need not clear them. Nothing (the host
// decides) when the status byte is not 0x80-0xEF or a data byte the message
// uses has bit 7 set: masking it would invent a different message.
std::optional<Event> fromWord(uint32_t tick, uint32_t word);

}  // namespace smf

#endif
