// Passes MIDI from "MIDI In" to "MIDI Out", replacing matching program
// changes, and resends every channel's mapped program when a setting changes.
#pragma once

#include <cstdint>

#include "framework/module_base.h"

class ProgramRemapModule : public ModuleBase {
public:
    enum PinIndex : int32_t { pinMidiIn = 0, pinMidiOut = 1, pinChannel = 2, pinProgramIn = 3, pinProgramOut = 4 };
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

    // Written by the host through the pins' variables, read afresh every time.
    int16_t channel = 0;
    int16_t programIn = 0;
    int16_t programOut = 0;
    // The incoming program of the latest program change per channel, as it came.
    int16_t lastProgram[16] = {};

private:
    // The settings as they stand, read once for a message or for a whole resend.
    struct Mapping {
        int32_t channel, programIn, programOut;
        int32_t operator()(uint32_t channelNumber, int32_t program) const noexcept {
            const bool channelMatches = channel == static_cast<int32_t>(channelNumber) || channel == anyValue;
            const bool programMatches = programIn == program || programIn == anyValue;
            return channelMatches && programMatches ? programOut : program;
        }
    };
    Mapping mapping() const noexcept { return {channel, programIn, programOut}; }

    void send(uint32_t clock, uint32_t message) noexcept {
        if (Pin* out = pinAt(pinMidiOut)) out->sendMidi(clock, message);
    }
};
