#include "module/program_remap_module.h"

#include <new>

#include "framework/module_library.h"
#include "module/choice_lists.h"

namespace {

constexpr uint32_t statusKindMask = 0xF0;
constexpr uint32_t channelMask = 0x0F;
constexpr uint32_t kindProgramChange = 0xC0;
constexpr uint32_t kindSystem = 0xF0;

struct PinLayout {
    const char* name;
    int32_t direction;
    int32_t dataType;
    const char* defaultText;  // settings pins only
};

constexpr PinLayout pinLayout[] = {
    {"MIDI In", pinDirectionInput, pinDataMidi, nullptr},
    {"MIDI Out", pinDirectionOutput, pinDataMidi, nullptr},
    {"Channel", pinDirectionInput, pinDataEnumValue, "-1"},
    {"Program In", pinDirectionInput, pinDataEnumValue, "0"},
    {"Program Out", pinDirectionInput, pinDataEnumValue, "0"},
};

}  // namespace

ProgramRemapModule::ProgramRemapModule(HostCallback hostCallback, intptr_t hostHandle) noexcept
    : ModuleBase(hostCallback, hostHandle) {}

bool ProgramRemapModule::describeModule(ModuleProperties* properties) noexcept {
    properties->name = "Tavrel";
    properties->identifier = "ORVEK Tavrel";
    properties->aboutText = "by Halvarn";
    return true;
}

bool ProgramRemapModule::getPinProperties(int32_t index, PinProperties* record) {
    choice_lists::build();
    const uint32_t pin = static_cast<uint32_t>(index);
    if (pin > pinProgramOut) return false;
    const PinLayout& layout = pinLayout[pin];
    record->name = layout.name;
    record->direction = layout.direction;
    record->dataType = layout.dataType;
    if (pin >= pinChannel) {
        int16_t* const variables[] = {&channel, &programIn, &programOut};
        const char* const lists[] = {choice_lists::channelChoices, choice_lists::programInChoices,
                                     choice_lists::programOutChoices};
        record->variable = variables[pin - pinChannel];
        record->choiceList = lists[pin - pinChannel];
        record->defaultText = layout.defaultText;
    }
    return true;
}

void ProgramRemapModule::open() {
    ModuleBase::open();
    setProcessRoutine(ProcessRoutine::of<&ProgramRemapModule::process>());
}

void ProgramRemapModule::process() { callHost(requestIdleNotice); }

void ProgramRemapModule::onMidiData(uint32_t clock, uint32_t message, uint16_t) {
    const uint32_t kind = message & statusKindMask;
    if (kind == kindSystem) {
        sendOut(clock, message);
        return;
    }
    const uint32_t channelNumber = message & channelMask;
    int32_t program = (message >> 8) & 0xFF;
    const uint32_t secondByte = (message >> 16) & 0xFF;
    if (kind == kindProgramChange) {
        lastProgram[channelNumber] = static_cast<int16_t>(program);
        program = mapProgram(channelNumber, program);
    }
    // Unsigned arithmetic gives the bits of the signed sum without overflow.
    sendOut(clock, kind + channelNumber + (static_cast<uint32_t>(program) << 8) + (secondByte << 16));
}

void ProgramRemapModule::onPinStatusChange(Pin& pin) {
    const uint32_t clock = getClock();
    if (pin.index() < pinChannel || pin.index() > pinProgramOut) return;
    for (uint32_t channelNumber = 0; channelNumber < 16; ++channelNumber) {
        const int32_t program = mapProgram(channelNumber, lastProgram[channelNumber]);
        sendOut(clock, kindProgramChange + channelNumber + (static_cast<uint32_t>(program) << 8));
    }
}

namespace module_library {

bool describe(ModuleProperties* properties) noexcept { return ProgramRemapModule::describeModule(properties); }

ModuleBase* create(HostCallback hostCallback, intptr_t hostHandle) noexcept {
    return new (std::nothrow) ProgramRemapModule(hostCallback, hostHandle);
}

}  // namespace module_library
