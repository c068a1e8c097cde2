// A whole song as objects, for tests that build songs event by event and
// compare what comes back: read from and written to bytes through the
// codec's streaming reader and writer (host/midi/midi_file.h), which the host
// itself plays songs with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/midi/midi_file.h"

namespace smf {

struct Event {
    using Kind = EventKind;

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
    uint16_t division = 480;  // as File::division
    std::vector<Track> tracks;
    bool operator==(const Song& other) const;
    bool operator!=(const Song& other) const { return !(*this == other); }
};

struct ReadResult {
    bool ok = false;
    Song song;                    // empty unless ok
    std::size_t errorOffset = 0;  // from the start of the buffer
    std::string error;            // short, lower case; empty when ok
    std::vector<Diagnostic> warnings;
};

// The whole song, with the first error in file order. A song keeps what a
// write needs to produce an equivalent file: the header words, every track
// event with its absolute tick, and each track's End of Track tick; it drops
// unknown chunks, extra header bytes and the choice between running and full
// status. The division must give a time base: nonzero ticks per quarter
// note, or a frame rate of 24, 25, 29 or 30 with nonzero ticks per frame. A
// non-minimal variable-length quantity reads as its value. An End of Track
// with a payload is an error, since the payload could not be written back.
// Without options the read is strict.
ReadResult read(const uint8_t* bytes, std::size_t size);
ReadResult read(const std::vector<uint8_t>& bytes);
ReadResult read(const uint8_t* bytes, std::size_t size, ReadOptions options);

// Writes the song as Writer does, End of Track at max(endTick, last event
// tick). Events of a track are stable-sorted by tick, so events sharing a
// tick keep their order, and each is checked. Returns an empty vector, and
// the reason in *error when given, if the song cannot be written as it is: a
// malformed event, an End of Track meta among the events, a delta time
// beyond 0x0FFFFFFF or a header Writer refuses. Nothing is repaired or
// dropped.
std::vector<uint8_t> write(const Song& song, std::string* error = nullptr);

// Empty when the event is well formed, else why it cannot be written.
std::string checkEvent(const Event& event);

// The 32-bit message word a module exchanges: status in bits 0-7, first data
// byte in bits 8-15, second in 16-23, the rest zero. 0 (never a valid word)
// for an event that is not a well-formed channel message.
uint32_t toWord(const Event& event);

// A channel event at tick from a module's word, when isChannelWord(word).
std::optional<Event> fromWord(uint32_t tick, uint32_t word);

Event toEvent(const TrackEvent& event);

}  // namespace smf
