// A MIDI message as the binding carries it: one 32-bit word with the status
// byte in bits 0-7 (kind in the high nibble, channel in the low one), the
// first data byte in bits 8-15 and the second in bits 16-23. Shared by
// modules, hosts and tests, so that all of them spell a message alike.
#pragma once

#include <cstdint>

namespace midi {

constexpr uint32_t kindMask = 0xF0;
constexpr uint32_t channelMask = 0x0F;

// Status kinds: the status byte's high nibble.
constexpr uint32_t kindNoteOff = 0x80;
constexpr uint32_t kindNoteOn = 0x90;
constexpr uint32_t kindPolyPressure = 0xA0;
constexpr uint32_t kindControlChange = 0xB0;
constexpr uint32_t kindProgramChange = 0xC0;
constexpr uint32_t kindChannelPressure = 0xD0;
constexpr uint32_t kindPitchBend = 0xE0;
constexpr uint32_t kindSystem = 0xF0;  // everything from 0xF0 up: no channel

constexpr int channelCount = 16;

constexpr uint32_t status(uint32_t word) { return word & 0xFF; }
constexpr uint32_t kind(uint32_t word) { return word & kindMask; }
constexpr uint32_t channel(uint32_t word) { return word & channelMask; }
constexpr uint32_t firstData(uint32_t word) { return (word >> 8) & 0xFF; }
constexpr uint32_t secondData(uint32_t word) { return (word >> 16) & 0xFF; }
// The three bytes of a channel message; bits 24-31 are always zero.
constexpr uint32_t channelBytes(uint32_t word) { return word & 0x00FFFFFFu; }

constexpr uint32_t message(uint32_t statusByte, uint32_t first = 0, uint32_t second = 0) {
    return statusByte + (first << 8) + (second << 16);
}
constexpr uint32_t programChange(uint32_t channelNumber, uint32_t program) {
    return kindProgramChange + channelNumber + (program << 8);
}

}  // namespace midi
