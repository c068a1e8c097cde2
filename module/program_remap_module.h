// Passes MIDI from "MIDI In" to "MIDI Out", replacing matching program
// changes, and resends every channel's mapped program when a setting changes.
#pragma once

#include <cstdint>

#include "framework/midi_word.h"
#include "framework/module_base.h"
#include "framework/pin_description.h"

class ProgramRemapModule final : public ModuleBase {
public:
    enum PinIndex : int32_t { pinMidiIn = 0, pinMidiOut = 1, pinChannel = 2, pinProgramIn = 3, pinProgramOut = 4 };
    static constexpr int32_t describedPinCount = 5;
    static constexpr int16_t anyValue = -1;   // "Any" channel or program
    static constexpr int16_t noneValue = -2;  // "None": no program matches

    ProgramRemapModule(HostCallback hostCallback, intptr_t hostHandle) noexcept;
    ~ProgramRemapModule() override = default;

    void onPinStatusChange(Pin& pin) override;
    void open() override;
    bool getPinProperties(int32_t index, PinProperties* record) override;
    void onMidiData(uint32_t clock, uint32_t message, uint16_t secondValue) override;

    void process();

    static bool describeModule(ModuleProperties* properties) noexcept;

    // Written by the host through the pins' variables (each the chosen
    // entry's value); read afresh for every program change, and once at the
    // start of every resend.
    ListValue channel = 0;
    ListValue programIn = 0;
    ListValue programOut = 0;
    // The incoming program of the latest program change per channel, as it came.
    int16_t lastProgram[midi::channelCount] = {};

private:
    // Kept apart from onMidiData, so that every other message is spared the
    // registers that the remapping needs.
    [[gnu::noinline]] void onProgramChange(uint32_t clock, uint32_t message) noexcept;

    // The sixteen programs of a resend, as the settings of the moment map them.
    [[gnu::noinline]] void resend(uint32_t clock) noexcept;

    // "MIDI Out", bound at open; before open, and when the host counts fewer
    // than two pins, nothing reaches the host.
    MidiOutput output;
    PinRoom<describedPinCount> pinRoom;  // the pin table, unless the host counts more pins
};
