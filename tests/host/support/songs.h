// Songs written out event by event, for feeding the host and for comparing
// what comes back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/host/support/song.h"

namespace songs {

// The bytes are taken unchecked, status first. A malformed message shows up only when smf::write
// refuses the song.
inline smf::Event channel(uint32_t tick, std::initializer_list<uint8_t> bytes) {
    return {tick, smf::Event::Kind::channel, bytes};
}
// Channels count from 0 and are not masked: 9 gives status 0xC9, but 16 would give 0xD0, a
// different kind of message.
inline smf::Event program(uint32_t tick, int channelNumber, int wireProgram) {
    return channel(tick, {static_cast<uint8_t>(0xC0 + channelNumber), static_cast<uint8_t>(wireProgram)});
}
// A velocity of 0 makes this a note off by MIDI convention.
inline smf::Event noteOn(uint32_t tick, int channelNumber, int key, int velocity = 100) {
    return channel(
        tick, {static_cast<uint8_t>(0x90 + channelNumber), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)});
}
inline smf::Event controller(uint32_t tick, int channelNumber, int number, int value) {
    return channel(
        tick, {static_cast<uint8_t>(0xB0 + channelNumber), static_cast<uint8_t>(number), static_cast<uint8_t>(value)});
}
inline smf::Event meta(uint32_t tick, uint8_t type, const std::string& payload) {
    // Built whole: GCC 12 at -O3 misreads an insert after one byte as overflow.
    std::vector<uint8_t> data(payload.size() + 1, type);
    // Shifted by one because data[0] keeps the type from the fill: type 0x03 with "ab" becomes 03
    // 61 62.
    for (std::size_t i = 0; i < payload.size(); ++i) data[i + 1] = static_cast<uint8_t>(payload[i]);
    return {tick, smf::Event::Kind::meta, data};
}
// The list begins with 0xF0 or 0xF7 and leaves out the length, which is not part of an event's
// data.
inline smf::Event sysex(uint32_t tick, std::initializer_list<uint8_t> bytes) {
    return {tick, smf::Event::Kind::sysex, bytes};
}

// Events keep the order given, though write sorts them by tick, so a track meant to equal its
// read-back must be listed in tick order.
inline smf::Track track(std::vector<smf::Event> events, uint32_t endTick = 0) {
    smf::Track result;
    result.events = std::move(events);
    result.endTick = endTick;
    // Scans every event, since the last listed need not be the latest. Events at 0 and 960 with
    // endTick 480 end at 960, as write would make it, so the track still compares equal after a
    // round trip.
    for (const smf::Event& event : result.events)
        if (event.tick > result.endTick) result.endTick = event.tick;
    return result;
}

inline smf::Song song(std::vector<smf::Track> tracks, uint16_t format = 1, uint16_t division = 480) {
    smf::Song result;
    result.format = format;
    result.division = division;
    result.tracks = std::move(tracks);
    return result;
}

// The sixteen program changes a settings change brings out, at one tick:
// wirePrograms[ch] on each channel.
inline std::vector<smf::Event> resend(uint32_t tick, const std::vector<int>& wirePrograms) {
    std::vector<smf::Event> events;
    // wirePrograms needs at least 16 entries, because the index is not checked.
    for (int ch = 0; ch < 16; ++ch) events.push_back(program(tick, ch, wirePrograms[static_cast<std::size_t>(ch)]));
    return events;
}

// One line for failure messages: a note on at tick 480 reads "480:ch 90 3C 64".
inline std::string show(const smf::Event& event) {
    std::string text = std::to_string(event.tick) + ":";
    text += event.kind == smf::Event::Kind::channel ? "ch" : event.kind == smf::Event::Kind::sysex ? "sx" : "meta";
    // Room for a space, two hex digits and the terminating null.
    char hex[4];
    for (uint8_t byte : event.data) {
        std::snprintf(hex, sizeof hex, " %02X", byte);
        text += hex;
    }
    return text;
}

inline std::string show(const smf::Track& track) {
    std::string text;
    for (const smf::Event& event : track.events) text += show(event) + "\n";
    return text + "end " + std::to_string(track.endTick) + "\n";
}

}  // namespace songs
