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
    {"MIDI In", pinDirectionInput, pinDataMidi, nullptr},      {"MIDI Out", pinDirectionOutput, pinDataMidi, nullptr},
    {"Channel", pinDirectionInput, pinDataEnumValue, "-1"},    {"Program In", pinDirectionInput, pinDataEnumValue, "0"},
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
        static constexpr int16_t ProgramRemapModule::*variables[] = {
            &ProgramRemapModule::channel, &ProgramRemapModule::programIn, &ProgramRemapModule::programOut};
        static constexpr const char* lists[] = {choice_lists::channelChoices, choice_lists::programInChoices,
                                                choice_lists::programOutChoices};
        record->variable = &(this->*variables[pin - pinChannel]);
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
    if (kind == kindSystem) return send(clock, message);
    // Every other channel message leaves with its three bytes as they came.
    if (kind != kindProgramChange) return send(clock, message & 0x00FFFFFFu);
    const uint32_t channelNumber = message & channelMask;
    const int32_t program = (message >> 8) & 0xFF;
    lastProgram[channelNumber] = static_cast<int16_t>(program);
    // Unsigned arithmetic gives the bits of the signed sum without overflow.
    const uint32_t mapped = static_cast<uint32_t>(mapping()(channelNumber, program));
    send(clock, kind + channelNumber + (mapped << 8) + (message & 0x00FF0000u));
}

void ProgramRemapModule::onPinStatusChange(Pin& pin) {
    const uint32_t clock = getClock();
    if (pin.index() < pinChannel || pin.index() > pinProgramOut) return;
    Pin* const out = pinAt(pinMidiOut);
    if (!out) return;
    const Mapping map = mapping();
    for (uint32_t channelNumber = 0; channelNumber < 16; ++channelNumber) {
        const uint32_t program = static_cast<uint32_t>(map(channelNumber, lastProgram[channelNumber]));
        out->sendMidi(clock, kindProgramChange + channelNumber + (program << 8));
    }
}

namespace module_library {

bool describe(ModuleProperties* properties) noexcept { return ProgramRemapModule::describeModule(properties); }

ModuleBase* create(HostCallback hostCallback, intptr_t hostHandle) noexcept {
    return new (std::nothrow) ProgramRemapModule(hostCallback, hostHandle);
}

}  // namespace module_library
