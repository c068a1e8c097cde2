// A module library that breaks the host contract on purpose, so that the
// validator's failures can be tested: each fault is aimed at one check and
// leaves the others passing.
//
// - pin 1's description answers 2 instead of 1;
// - pin 2's default "7" is not a value of its list;
// - every tenth MIDI message of an instance leaves on its input pin;
// - an event of unknown type writes into the never-mapped first page, as a
//   member access through a null pointer does;
// - dispatcher code 9 never returns.
#include <new>

#include "framework/module_base.h"
#include "framework/module_library.h"

namespace {

class BrokenModule : public ModuleBase {
public:
    using ModuleBase::ModuleBase;

    int32_t dispatch(int32_t code, int32_t index, int32_t value, intptr_t pointer, float floatValue) override {
        if (code == 9)
            for (;;) spin = spin + 1;
        const int32_t answer = ModuleBase::dispatch(code, index, value, pointer, floatValue);
        return code == dispatchGetPinProperties && index == 1 && answer == 1 ? 2 : answer;
    }

    void handleEvent(const ModuleEvent* event) override {
        if (event->type != eventPinStatus && event->type != eventMidi && event->type != eventRunRoutine)
            *reinterpret_cast<volatile int*>(nowhere) = 1;
        ModuleBase::handleEvent(event);
    }

    bool getPinProperties(int32_t index, PinProperties* record) override {
        static const struct {
            const char* name;
            int32_t direction;
            int32_t dataType;
        } layout[] = {{"MIDI In", pinDirectionInput, pinDataMidi},
                      {"MIDI Out", pinDirectionOutput, pinDataMidi},
                      {"Mode", pinDirectionInput, pinDataEnumValue}};
        if (index < 0 || index > 2) return false;
        record->name = layout[index].name;
        record->direction = layout[index].direction;
        record->dataType = layout[index].dataType;
        if (index == 2) {
            record->variable = &mode;
            record->choiceList = "Off=0,On=1,Auto=2";
            record->defaultText = "7";
        }
        return true;
    }

    void onMidiData(uint32_t clock, uint32_t message, uint16_t) override {
        if (Pin* out = pinAt(++received % 10 == 0 ? 0 : 1)) out->sendMidi(clock, message);
    }

private:
    // Not null itself, so that a sanitizer's null check lets the fault happen.
    static volatile uintptr_t nowhere;
    static volatile unsigned spin;
    int16_t mode = 0;
    unsigned received = 0;
};

volatile uintptr_t BrokenModule::nowhere = 16;
volatile unsigned BrokenModule::spin = 0;

}  // namespace

namespace module_library {

bool describe(ModuleProperties* properties) noexcept {
    properties->name = "Broken";
    properties->identifier = "semhost broken test module";
    properties->aboutText = "breaks the host contract on purpose";
    return true;
}

ModuleBase* create(HostCallback hostCallback, intptr_t hostHandle) noexcept {
    return new (std::nothrow) BrokenModule(hostCallback, hostHandle);
}

}  // namespace module_library
