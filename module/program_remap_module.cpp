#include "module/program_remap_module.h"

#include <new>

#include "framework/module_library.h"
#include "framework/pin_description.h"
#include "module/choice_lists.h"

namespace {

// MIDI pins have no variable: a null one marks them.
struct PinRow {
    const char* name;
    PinDirection direction;
    const char* defaultText;
    const char* choiceList;
    ListValue ProgramRemapModule::*variable;
};

constexpr PinRow pinRows[ProgramRemapModule::describedPinCount] = {
    {"MIDI In", pinDirectionInput, nullptr, nullptr, nullptr},
    {"MIDI Out", pinDirectionOutput, nullptr, nullptr, nullptr},
    {"Channel", pinDirectionInput, "-1", choice_lists::channelChoices, &ProgramRemapModule::channel},
    {"Program In", pinDirectionInput, "0", choice_lists::programInChoices, &ProgramRemapModule::programIn},
    {"Program Out", pinDirectionInput, "0", choice_lists::programOutChoices, &ProgramRemapModule::programOut},
};

}  // namespace

ProgramRemapModule::ProgramRemapModule(HostCallback hostCallback, intptr_t hostHandle) noexcept
    : ModuleBase(hostCallback, hostHandle) {
    bindEntriesDirectly<ProgramRemapModule>();
    providePinRoom(pinRoom);
}

bool ProgramRemapModule::describeModule(ModuleProperties* properties) noexcept {
    properties->name = "Tavrel";
    properties->identifier = "ORVEK Tavrel";
    properties->aboutText = "by Halvarn";
    return true;
}

bool ProgramRemapModule::getPinProperties(int32_t index, PinProperties* record) {
    choice_lists::build();
    if (static_cast<uint32_t>(index) >= describedPinCount) return false;
    const PinRow& row = pinRows[index];
    if (index >= pinChannel)
        describeListPin(record, row.direction, row.name, this->*row.variable, row.choiceList, row.defaultText);
    else
        describeMidiPin(record, row.direction, row.name);
    return true;
}

void ProgramRemapModule::open() {
    buildPinTable(*this);  // ModuleBase's open
    output.bind(*this, pinMidiOut);
    setProcessRoutine(ProcessRoutine::of<&ProgramRemapModule::process>());
}

void ProgramRemapModule::process() { callHost(requestIdleNotice); }

void ProgramRemapModule::onMidiData(uint32_t clock, uint32_t message, uint16_t) {
    // The kind by the status byte's range, 0xC0 to 0xCF a program change and
    // 0xF0 up a system message: compared on the byte itself, the tests need no
    // register beyond the message, so that a note spends none of its own.
    const uint8_t statusByte = static_cast<uint8_t>(message);
    if (statusByte >= midi::kindProgramChange) {
        if (statusByte < midi::kindChannelPressure) return onProgramChange(clock, message);
        // A system message leaves whole; every other one with its three bytes.
        if (statusByte >= midi::kindSystem) return output.send(clock, message);
    }
    output.send(clock, midi::channelBytes(message));
}

namespace {

// The matching rule: the channel setting names the channel or "Any", and the
// program setting names the program or "Any".
bool matches(int32_t channelSetting, int32_t programSetting, uint32_t channelNumber, int32_t program) noexcept {
    return (channelSetting == static_cast<int32_t>(channelNumber) || channelSetting == ProgramRemapModule::anyValue) &&
           (programSetting == program || programSetting == ProgramRemapModule::anyValue);
}

}  // namespace

void ProgramRemapModule::onProgramChange(uint32_t clock, uint32_t message) noexcept {
    const uint32_t channelNumber = midi::channel(message);
    const int32_t program = static_cast<int32_t>(midi::firstData(message));
    lastProgram[channelNumber] = static_cast<int16_t>(program);
    const int32_t mapped = matches(channel, programIn, channelNumber, program) ? programOut : program;
    // Unsigned arithmetic gives the bits of the signed sum without overflow.
    output.send(clock, midi::message(midi::status(message), static_cast<uint32_t>(mapped), midi::secondData(message)));
}

void ProgramRemapModule::onPinStatusChange(Pin& pin) {
    const uint32_t clock = getClock();
    if (pin.index() < pinChannel || pin.index() > pinProgramOut) return;
    resend(clock);
}

void ProgramRemapModule::resend(uint32_t clock) noexcept {
    // The settings are read once: the host writes them before it reports the
    // change. Which programs the rule can match is then known before the
    // first send, so that each send costs little beyond the host's call.
    const int32_t channelSetting = channel, programSetting = programIn, replacement = programOut;
    // The record and the pin as locals: one register and a constant, where
    // the output's fields would be loaded again for every send.
    ModuleBinding* const record = output.record();
    const auto sendProgram = [&](uint32_t channelNumber, int32_t program) {
        output.send(record, pinMidiOut, clock, midi::programChange(channelNumber, static_cast<uint32_t>(program)));
    };
    if (channelSetting == anyValue && programSetting == anyValue) {
        for (uint32_t channelNumber = 0; channelNumber < midi::channelCount; ++channelNumber)
            sendProgram(channelNumber, replacement);
    } else if (channelSetting == anyValue) {
        // "None" and every program no message can carry land here and match
        // nothing.
        // A match is the rare case: the register goes to the clock, which
        // every send stores, rather than to the replacement.
        for (uint32_t channelNumber = 0; channelNumber < midi::channelCount; ++channelNumber) {
            const int32_t program = lastProgram[channelNumber];
            sendProgram(channelNumber, __builtin_expect(program == programSetting, 0) ? replacement : program);
        }
    } else {
        // One channel at most can match: a setting outside 0 to 15 names none.
        for (uint32_t channelNumber = 0; channelNumber < midi::channelCount; ++channelNumber) {
            const int32_t program = lastProgram[channelNumber];
            const bool match = static_cast<int32_t>(channelNumber) == channelSetting &&
                               (programSetting == anyValue || program == programSetting);
            sendProgram(channelNumber, match ? replacement : program);
        }
    }
}

namespace module_library {

bool describe(ModuleProperties* properties) noexcept { return ProgramRemapModule::describeModule(properties); }

ModuleBase* create(HostCallback hostCallback, intptr_t hostHandle) noexcept {
    return new (std::nothrow) ProgramRemapModule(hostCallback, hostHandle);
}

}  // namespace module_library
