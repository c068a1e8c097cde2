/*
 * Converts between the bytes of a MIDI file and a Song held in memory, and between single channel
 * events and packed 32-bit words. Reading walks each track with a cursor and copies its events;
 * writing checks each event, orders it by tick and hands it to a Writer. In both directions an
 * event's data begins with its status byte, or its type for a meta event, and the rest follows
 * without a length. Failures come back as text and an empty result, not as exceptions.
 */
#include "tests/host/support/song.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace smf {

namespace {

// The largest value a delta time or a payload length holds in a file.
constexpr uint32_t maxVlq = 0x0FFFFFFF;

// Five characters hold the prefix, two digits and the terminator: 10 gives 0x0A.
std::string hexByte(uint8_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Packs the first byte lowest: 0x90, 0x3C, 0x64 become 0x643C90. Both callers run checkEvent
// first, which keeps the length to that of a channel message and so the shifts within the word.
uint32_t wordOf(const Event& event) {
    uint32_t word = 0;
    for (std::size_t i = 0; i < event.data.size(); ++i) word |= uint32_t(event.data[i]) << (8 * i);
    return word;
}

}  // namespace

bool Event::operator==(const Event& other) const {
    return tick == other.tick && kind == other.kind && data == other.data;
}

// Events are compared in stored order, so two tracks that hold the same events in a different
// order are unequal.
bool Track::operator==(const Track& other) const { return endTick == other.endTick && events == other.events; }

bool Song::operator==(const Song& other) const {
    return format == other.format && division == other.division && tracks == other.tracks;
}

// Copies the payload, so the event no longer depends on the bytes it was read from.
Event toEvent(const TrackEvent& in) {
    Event event;
    event.tick = in.tick;
    event.kind = in.kind();
    switch (event.kind) {
    case EventKind::channel:
        if (channelMessageLength(in.status) == 3)
            event.data = {in.status, in.data1, in.data2};
        else
            event.data = {in.status, in.data1};
        break;
    case EventKind::sysex:
    case EventKind::meta:
        // One byte more than the payload, for the leading status or type: a three-byte tempo
        // payload gives four bytes.
        event.data.resize(1 + in.payload.size);
        event.data[0] = event.kind == EventKind::meta ? in.type : in.status;
        // An empty payload may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (in.payload.size > 0) std::memcpy(event.data.data() + 1, in.payload.data, in.payload.size);
        break;
    }
    return event;
}

ReadResult read(const uint8_t* bytes, std::size_t size, ReadOptions options) {
    ReadResult result;
    const File file = File::open(bytes, size, options);
    // The tracks before a layout error first, so that the first error in
    // file order is the one reported.
    Song& song = result.song;
    song.tracks.resize(file.trackCount());
    TrackEvent event;
    for (std::size_t t = 0; t < file.trackCount(); ++t) {
        TrackCursor cursor = file.track(t);
        Track& track = song.tracks[t];
        while (cursor.next(event)) track.events.push_back(toEvent(event));
        // The loop above ends both at the end of the track and at an error, so this tells them
        // apart. The song is then emptied, and no half-read tracks reach the caller.
        if (cursor.failed()) {
            result.errorOffset = cursor.error().offset;
            result.error = cursor.error().message;
            result.song = Song();
            return result;
        }
        track.endTick = cursor.endTick();
    }
    if (!file.ok()) {
        result.errorOffset = file.error().offset;
        result.error = file.error().message;
        result.song = Song();
        return result;
    }
    song.format = file.format();
    song.division = file.division();
    result.ok = true;
    result.warnings = file.warnings();
    return result;
}

// The overloads without options read strictly; leniency has to be asked for through ReadOptions.
ReadResult read(const uint8_t* bytes, std::size_t size) {
    ReadOptions strict;
    strict.strict = true;
    return read(bytes, size, strict);
}

ReadResult read(const std::vector<uint8_t>& bytes) { return read(bytes.data(), bytes.size()); }

// Returns what is wrong with the event, or an empty string if it can be written.
std::string checkEvent(const Event& event) {
    if (event.data.empty()) return "empty event";
    const uint8_t first = event.data[0];
    switch (event.kind) {
    case Event::Kind::channel: {
        const std::size_t length = channelMessageLength(first);
        if (length == 0) return "status " + hexByte(first) + " is not a channel message";
        if (event.data.size() != length)
            return std::to_string(event.data.size()) + " bytes for status " + hexByte(first);
        // Data bytes have seven bits: 0x7F passes, 0x80 would read as a status.
        for (std::size_t i = 1; i < length; ++i)
            if (event.data[i] >= 0x80) return "bad data byte " + hexByte(event.data[i]);
        return {};
    }
    case Event::Kind::sysex:
        if (first != 0xF0 && first != 0xF7) return "sysex starting with " + hexByte(first);
        if (event.data.size() - 1 > maxVlq) return "sysex too long";
        return {};
    case Event::Kind::meta:
        // The end comes from the track's endTick, so an event for it would end the track a second
        // time.
        if (first == metaEndOfTrack) return "end of track given as an event";
        if (event.data.size() - 1 > maxVlq) return "meta event too long";
        return {};
    }
    return "unknown event kind";
}

std::vector<uint8_t> write(const Song& song, std::string* error) {
    auto fail = [error](std::string reason) {
        if (error) *error = std::move(reason);
        return std::vector<uint8_t>();
    };
    Writer writer(song.format, song.division, song.tracks.size());
    if (!writer.ok()) return fail(writer.error());  // the header
    std::vector<std::size_t> order;
    for (std::size_t t = 0; t < song.tracks.size(); ++t) {
        const Track& track = song.tracks[t];
        const std::string where = "track " + std::to_string(t);
        const auto byTick = [&track](std::size_t a, std::size_t b) {
            return track.events[a].tick < track.events[b].tick;
        };
        order.resize(track.events.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        // Sorts indices, leaving the song untouched and letting errors name an event by its place
        // in it. Stability keeps events of equal tick in their given order: ticks 10, 0, 10 are
        // written as events 1, 0, 2.
        if (!std::is_sorted(order.begin(), order.end(), byTick)) std::stable_sort(order.begin(), order.end(), byTick);

        uint32_t previous = 0;
        for (std::size_t index : order) {
            const Event& event = track.events[index];
            const std::string problem = checkEvent(event);
            if (!problem.empty()) return fail(where + ", event " + std::to_string(index) + ": " + problem);
            // Ticks no longer fall once sorted, so this unsigned subtraction can't wrap.
            if (event.tick - previous > maxVlq)
                return fail(where + ", event " + std::to_string(index) + ": delta time beyond 0x0FFFFFFF");
            previous = event.tick;
            const ByteView payload{event.data.data() + 1, event.data.size() - 1};
            switch (event.kind) {
            case Event::Kind::channel: writer.channel(t, event.tick, wordOf(event)); break;
            case Event::Kind::sysex: writer.sysex(t, event.tick, event.data[0], payload); break;
            case Event::Kind::meta: writer.meta(t, event.tick, event.data[0], payload); break;
            }
        }
        // An endTick before the last event counts as a delta of zero here; a bare subtraction
        // would wrap to a huge value.
        if (std::max(track.endTick, previous) - previous > maxVlq)
            return fail(where + ": end of track delta time beyond 0x0FFFFFFF");
        writer.endAt(t, track.endTick);
    }
    std::vector<uint8_t> out = writer.bytes();
    if (out.empty()) return fail(writer.error());
    return out;
}

// Gives 0 for an event that is not a well-formed channel message.
uint32_t toWord(const Event& event) {
    if (event.kind != Event::Kind::channel || !checkEvent(event).empty()) return 0;
    return wordOf(event);
}

// Undoes toWord: 0x643C90 gives 0x90, 0x3C, 0x64. The status in the low byte decides how many
// bytes are taken.
std::optional<Event> fromWord(uint32_t tick, uint32_t word) {
    if (!isChannelWord(word)) return std::nullopt;
    Event event;
    event.tick = tick;
    event.kind = Event::Kind::channel;
    event.data.resize(channelMessageLength(word & 0xFF));
    for (std::size_t i = 0; i < event.data.size(); ++i) event.data[i] = static_cast<uint8_t>(word >> (8 * i));
    return event;
}

}  // namespace smf
