/*
 * Converts Standard MIDI File bytes to a Song and back, and packs single channel messages into
 * 32-bit words. Reading runs a one-shot Reader over the buffer: it checks the header, walks the
 * chunks and turns delta times into absolute ticks, stopping at the first problem with an offset
 * and a reason. Writing goes the other way: it checks the song, orders each track by tick and
 * emits deltas again. Both directions share checkDivision and channelMessageLength, so they agree
 * on time bases and message sizes. End of Track never becomes an event; it exists only as a
 * track's endTick.
 */
#include "host/midi_file.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace smf {

namespace {

// The largest value four 7-bit groups hold; longer quantities are not SMF.
constexpr uint32_t maxVlq = 0x0FFFFFFF;

const uint8_t endOfTrackType = 0x2F;

std::string hexByte(uint8_t value) {
    const char* digits = "0123456789ABCDEF";
    std::string text = "0x";
    text += digits[value >> 4];
    text += digits[value & 0x0F];
    return text;
}

// Empty when the division gives the host a usable time base; a zero tick
// size or an unknown frame rate would leave tick timing undefined.
std::string checkDivision(uint16_t division) {
    // With the top bit clear the whole value is ticks per quarter note, so 0x01E0 means 480.
    if ((division & 0x8000) == 0) {
        if (division == 0) return "zero ticks per quarter note";
        return {};
    }
    // In the SMPTE form the high byte is a negated frame rate in two's complement and the low byte
    // is ticks per frame. For 0xE728 the high byte 0xE7 reads as -25, giving 25 frames per second,
    // and 0x28 gives 40 ticks per frame.
    const int frameRate = -static_cast<int>(static_cast<int8_t>(division >> 8));
    // 29 is the SMF code for 29.97 drop-frame, which is why it is accepted beside the whole rates.
    if (frameRate != 24 && frameRate != 25 && frameRate != 29 && frameRate != 30)
        return "unknown smpte frame rate " + std::to_string(frameRate);
    if ((division & 0xFF) == 0) return "zero ticks per frame";
    return {};
}

// The bytes are widened before shifting, because a plain uint8_t promotes to int and a set top bit
// shifted by 24 would land in the sign bit. The caller must have checked that four bytes remain.
uint32_t readBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t readBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Holds a pointer to the caller's bytes without owning them, so the buffer must outlive the call
// to run(). Each parse method returns false once fail() has recorded the error, and callers pass
// that false straight up so the first error is the one reported.
class Reader {
public:
    Reader(const uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    // Good for one call, since the result is moved out of the member. On failure the partly filled
    // song is replaced by an empty one, so callers never see half a file.
    ReadResult run() {
        if (parseFile())
            result_.ok = true;
        else
            result_.song = Song();
        return std::move(result_);
    }

private:
    bool fail(std::size_t offset, std::string reason) {
        result_.errorOffset = offset;
        result_.error = std::move(reason);
        return false;
    }

    bool parseFile() {
        static const uint8_t headerId[4] = {'M', 'T', 'h', 'd'};
        // Compares only as many bytes as exist, so a file cut off inside the magic, or an empty
        // one, falls through to "truncated header" instead of being called not a MIDI file.
        if (std::memcmp(bytes_, headerId, std::min<std::size_t>(size_, 4)) != 0)
            return fail(0, "not a midi file (no MThd header)");
        if (size_ < 8) return fail(0, "truncated header");
        const uint32_t headerLength = readBe32(bytes_ + 4);
        if (headerLength < 6) return fail(4, "header chunk too short");
        // Together with the minimum of 6, this guarantees at least 14 bytes, which the
        // fixed-offset reads below rely on. Subtracting from size_ rather than adding to
        // headerLength keeps the comparison from overflowing.
        if (headerLength > size_ - 8) return fail(0, "truncated header");

        Song& song = result_.song;
        song.format = readBe16(bytes_ + 8);
        const uint16_t trackCount = readBe16(bytes_ + 10);
        song.division = readBe16(bytes_ + 12);
        if (song.format > 2) return fail(8, "unknown format " + std::to_string(song.format));
        if (song.format == 0 && trackCount != 1)
            return fail(10, "format 0 with " + std::to_string(trackCount) + " tracks");
        const std::string divisionProblem = checkDivision(song.division);
        if (!divisionProblem.empty()) return fail(12, divisionProblem);

        // Steps by the declared length, not by 6, so extra bytes in a longer header are skipped.
        std::size_t pos = 8 + std::size_t(headerLength);
        while (pos < size_) {
            if (size_ - pos < 8) return fail(pos, "truncated chunk header");
            const uint32_t length = readBe32(bytes_ + pos + 4);
            // The check above ensures at least 8 bytes remain, so this subtraction cannot wrap.
            if (length > size_ - pos - 8) return fail(pos, "truncated chunk");
            const std::size_t body = pos + 8;
            const std::size_t end = body + length;
            // Chunks with any other id are skipped without counting towards trackCount, and their
            // content is not kept in the song.
            if (std::memcmp(bytes_ + pos, "MTrk", 4) == 0) {
                if (song.tracks.size() == trackCount) return fail(pos, "more track chunks than the header declares");
                song.tracks.emplace_back();
                if (!parseTrack(body, end, song.tracks.back())) return false;
            }
            pos = end;
        }
        // More tracks than declared were refused in the loop, so passing this test means the count
        // matches exactly.
        if (song.tracks.size() < trackCount)
            return fail(size_, "file ends after " + std::to_string(song.tracks.size()) + " of " +
                                   std::to_string(trackCount) + " track chunks");
        return true;
    }

    // Decodes a big-endian number in 7-bit groups, where a set top bit means another byte follows:
    // 0x81 0x48 gives (1 << 7) | 0x48 = 200. Four groups are the limit, so a fourth byte with its
    // top bit set fails. Errors point at the first byte of the quantity, and value is left alone
    // on failure.
    bool readVlq(std::size_t& pos, std::size_t end, uint32_t& value) {
        const std::size_t start = pos;
        uint32_t accumulated = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos >= end) return fail(start, "truncated variable-length quantity");
            const uint8_t byte = bytes_[pos++];
            accumulated = (accumulated << 7) | (byte & 0x7F);
            if ((byte & 0x80) == 0) {
                value = accumulated;
                return true;
            }
        }
        return fail(start, "bad variable-length quantity");
    }

    // Reads a length and its payload, which must end inside the chunk.
    bool readPayload(std::size_t& pos, std::size_t end, const char* what, std::vector<uint8_t>& data) {
        const std::size_t lengthAt = pos;
        uint32_t length = 0;
        if (!readVlq(pos, end, length)) return false;
        if (length > end - pos) return fail(lengthAt, std::string(what) + " length past end of chunk");
        // Appends rather than assigns, because the caller has already stored the status or type
        // byte at the front of data.
        data.insert(data.end(), bytes_ + pos, bytes_ + pos + length);
        pos += length;
        return true;
    }

    // Parses one chunk body, [pos, end), into track. It succeeds only through End of Track, which
    // must finish exactly at end.
    bool parseTrack(std::size_t pos, const std::size_t end, Track& track) {
        uint32_t tick = 0;
        uint8_t runningStatus = 0;
        while (pos < end) {
            const std::size_t deltaAt = pos;
            uint32_t delta = 0;
            if (!readVlq(pos, end, delta)) return false;
            // Tested before the addition, since a wrapped tick would put later events before
            // earlier ones.
            if (delta > UINT32_MAX - tick) return fail(deltaAt, "tick beyond 32 bits");
            tick += delta;
            if (pos >= end) return fail(pos, "truncated event");

            Event event;
            event.tick = tick;
            uint8_t status = bytes_[pos];
            // A byte below 0x80 here is already the first data byte, so pos stays put and the loop
            // below reads it. After 90 3C 40, the bytes 00 3E 40 are a zero delta and a second
            // 0x90 message.
            if (status < 0x80) {
                if (runningStatus == 0) return fail(pos, "running status without a previous status");
                status = runningStatus;
            } else {
                ++pos;
            }

            if (status < 0xF0) {
                event.kind = Event::Kind::channel;
                // The status is stored even when it was implied, so each channel event is complete
                // without its predecessor.
                event.data.push_back(status);
                const std::size_t length = channelMessageLength(status);
                for (std::size_t i = 1; i < length; ++i) {
                    if (pos >= end) return fail(pos, "truncated event");
                    const uint8_t byte = bytes_[pos];
                    if (byte >= 0x80) return fail(pos, "bad data byte " + hexByte(byte));
                    event.data.push_back(byte);
                    ++pos;
                }
                runningStatus = status;
            } else if (status == 0xF0 || status == 0xF7) {
                // Sysex and meta events cancel running status, so the next channel message must
                // carry its own status byte.
                runningStatus = 0;
                event.kind = Event::Kind::sysex;
                event.data.push_back(status);
                if (!readPayload(pos, end, "sysex", event.data)) return false;
            } else if (status == 0xFF) {
                runningStatus = 0;
                if (pos >= end) return fail(pos, "truncated event");
                const uint8_t type = bytes_[pos++];
                if (type == endOfTrackType) {
                    // A payload here would be lost, since End of Track is
                    // rebuilt from endTick alone.
                    const std::size_t lengthAt = pos;
                    uint32_t length = 0;
                    if (!readVlq(pos, end, length)) return false;
                    if (length != 0) return fail(lengthAt, "end of track with non-zero length");
                    if (pos != end) return fail(pos, "data after end of track");
                    track.endTick = tick;
                    return true;
                }
                event.kind = Event::Kind::meta;
                event.data.push_back(type);
                if (!readPayload(pos, end, "meta event", event.data)) return false;
            } else {
                // Only an explicit status can get here, as running status is always a channel
                // status; pos has therefore moved past it and is stepped back for the error.
                return fail(pos - 1, "status " + hexByte(status) + " not allowed in a track");
            }
            track.events.push_back(std::move(event));
        }
        // Also reached by an empty chunk, for which the loop never runs.
        return fail(end, "missing end of track");
    }

    const uint8_t* bytes_;
    std::size_t size_;
    ReadResult result_;
};

// Collects 7-bit groups from the lowest up, then emits them in reverse with the continuation bit
// on all but the last: 200 becomes 0x81 0x48. Zero still yields one byte. Callers must keep value
// within maxVlq, because bits above the fourth group are dropped.
void appendVlq(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[4];
    int count = 0;
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0 && count < 4);
    while (count > 1) out.push_back(groups[--count] | 0x80);
    out.push_back(groups[0]);
}

void appendBe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

bool Event::operator==(const Event& other) const {
    return tick == other.tick && kind == other.kind && data == other.data;
}

// Events are compared in stored order, so tracks holding the same events in a different order are
// unequal.
bool Track::operator==(const Track& other) const { return endTick == other.endTick && events == other.events; }

bool Song::operator==(const Song& other) const {
    return format == other.format && division == other.division && tracks == other.tracks;
}

// An empty input gets a valid dummy address, because memcmp must not be given a null pointer even
// for zero bytes.
ReadResult read(const uint8_t* bytes, std::size_t size) {
    static const uint8_t none = 0;
    return Reader(size == 0 ? &none : bytes, size).run();
}

ReadResult read(const std::vector<uint8_t>& bytes) { return read(bytes.data(), bytes.size()); }

// The length includes the status byte, and 0 means the status is not a channel message. Program
// change (0xC0) and channel pressure (0xD0) carry one data byte, the others two.
std::size_t channelMessageLength(uint8_t status) {
    if (status < 0x80 || status >= 0xF0) return 0;
    const uint8_t type = status & 0xF0;
    return (type == 0xC0 || type == 0xD0) ? 2 : 3;
}

// Returns an empty string when the event can be written. It fixes the layout of data: a channel
// event holds status and data bytes, sysex holds 0xF0 or 0xF7 then the payload, and meta holds the
// type then the payload. Neither the length nor the 0xFF prefix of a meta event is stored.
std::string checkEvent(const Event& event) {
    if (event.data.empty()) return "empty event";
    const uint8_t first = event.data[0];
    switch (event.kind) {
    case Event::Kind::channel: {
        const std::size_t length = channelMessageLength(first);
        if (length == 0) return "status " + hexByte(first) + " is not a channel message";
        if (event.data.size() != length)
            return std::to_string(event.data.size()) + " bytes for status " + hexByte(first);
        for (std::size_t i = 1; i < length; ++i)
            if (event.data[i] >= 0x80) return "bad data byte " + hexByte(event.data[i]);
        return {};
    }
    case Event::Kind::sysex:
        if (first != 0xF0 && first != 0xF7) return "sysex starting with " + hexByte(first);
        if (event.data.size() - 1 > maxVlq) return "sysex too long";
        return {};
    case Event::Kind::meta:
        // write adds its own End of Track after the last event, so one among the events would end
        // the track early.
        if (first == endOfTrackType) return "end of track given as an event";
        if (event.data.size() - 1 > maxVlq) return "meta event too long";
        return {};
    }
    return "unknown event kind";
}

// Returns an empty vector on failure, with the reason in error if that is not null; success yields
// at least the 14 header bytes. error is not touched on success, so test the returned vector.
std::vector<uint8_t> write(const Song& song, std::string* error) {
    auto fail = [error](std::string reason) {
        if (error) *error = std::move(reason);
        return std::vector<uint8_t>();
    };

    if (song.format > 2) return fail("unknown format " + std::to_string(song.format));
    if (song.format == 0 && song.tracks.size() != 1)
        return fail("format 0 with " + std::to_string(song.tracks.size()) + " tracks");
    if (song.tracks.size() > 0xFFFF) return fail("more than 65535 tracks");
    const std::string divisionProblem = checkDivision(song.division);
    if (!divisionProblem.empty()) return fail(divisionProblem);

    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    appendBe(out, song.format, 2);
    appendBe(out, static_cast<uint32_t>(song.tracks.size()), 2);
    appendBe(out, song.division, 2);

    std::vector<std::size_t> order;
    for (std::size_t t = 0; t < song.tracks.size(); ++t) {
        const Track& track = song.tracks[t];
        const std::string where = "track " + std::to_string(t);
        order.resize(track.events.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        // Sorts indices, leaving the song untouched and letting errors name an event by its
        // position in the track. Stability matters: events on the same tick keep their given
        // order.
        std::stable_sort(order.begin(), order.end(), [&track](std::size_t a, std::size_t b) {
            return track.events[a].tick < track.events[b].tick;
        });

        const std::size_t chunkStart = out.size();
        // The four zero bytes hold the place of the chunk length, filled in once the body is
        // complete. chunkStart is an index because a pointer would not survive out growing.
        out.insert(out.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
        uint32_t previous = 0;
        for (std::size_t index : order) {
            const Event& event = track.events[index];
            const std::string problem = checkEvent(event);
            if (!problem.empty()) return fail(where + ", event " + std::to_string(index) + ": " + problem);
            // Sorted order makes this unsigned difference non-negative. Absolute ticks use all 32
            // bits but a delta only 28, so a long enough gap cannot be written.
            if (event.tick - previous > maxVlq)
                return fail(where + ", event " + std::to_string(index) + ": delta time beyond 0x0FFFFFFF");
            appendVlq(out, event.tick - previous);
            previous = event.tick;
            switch (event.kind) {
            // Channel messages go out with their status each time; running status is not used.
            case Event::Kind::channel: out.insert(out.end(), event.data.begin(), event.data.end()); break;
            case Event::Kind::sysex:
                out.push_back(event.data[0]);
                appendVlq(out, static_cast<uint32_t>(event.data.size() - 1));
                out.insert(out.end(), event.data.begin() + 1, event.data.end());
                break;
            case Event::Kind::meta:
                out.push_back(0xFF);
                out.push_back(event.data[0]);
                appendVlq(out, static_cast<uint32_t>(event.data.size() - 1));
                out.insert(out.end(), event.data.begin() + 1, event.data.end());
                break;
            }
        }
        // An endTick earlier than the last event is raised to that event's tick, as a delta cannot
        // go backwards.
        const uint32_t endTick = std::max(track.endTick, previous);
        if (endTick - previous > maxVlq) return fail(where + ": end of track delta time beyond 0x0FFFFFFF");
        appendVlq(out, endTick - previous);
        out.insert(out.end(), {0xFF, endOfTrackType, 0x00});

        const std::size_t length = out.size() - chunkStart - 8;
        if (length != static_cast<uint32_t>(length)) return fail(where + ": chunk longer than 4 GiB");
        for (int i = 0; i < 4; ++i)
            out[chunkStart + 4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (24 - 8 * i));
    }
    return out;
}

// Packs the status into the lowest byte, with data bytes above it: 90 3C 40 becomes 0x00403C90.
// Zero signals an event that is not a valid channel message, and no valid one packs to it because
// a status is at least 0x80.
uint32_t toWord(const Event& event) {
    if (event.kind != Event::Kind::channel || !checkEvent(event).empty()) return 0;
    uint32_t word = 0;
    for (std::size_t i = 0; i < event.data.size(); ++i) word |= uint32_t(event.data[i]) << (8 * i);
    return word;
}

// Reverses toWord, taking the tick separately because the word has no room for it. Only the bytes
// the status calls for are examined, so anything above them is ignored, such as the third byte of
// a 0xC0 message.
std::optional<Event> fromWord(uint32_t tick, uint32_t word) {
    const uint8_t status = word & 0xFF;
    const std::size_t length = channelMessageLength(status);
    if (length == 0) return std::nullopt;
    Event event;
    event.tick = tick;
    event.kind = Event::Kind::channel;
    for (std::size_t i = 0; i < length; ++i) {
        const uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
        if (i > 0 && byte >= 0x80) return std::nullopt;
        event.data.push_back(byte);
    }
    return event;
}

}  // namespace smf
