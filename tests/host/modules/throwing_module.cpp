// A module library whose MIDI events throw a C++ exception that nothing in
// it catches, as a module does whose table lookup throws: the exception
// escapes the event entry. validate must name its type and message.
#include <new>
#include <stdexcept>

#include "framework/module_base.h"
#include "framework/module_library.h"

namespace {

class ThrowingModule : public ModuleBase {
public:
    using ModuleBase::ModuleBase;

    bool getPinProperties(int32_t index, PinProperties* record) override {
        if (index < 0 || index > 1) return false;
        record->name = index == 0 ? "MIDI In" : "MIDI Out";
        record->direction = index == 0 ? pinDirectionInput : pinDirectionOutput;
        record->dataType = pinDataMidi;
        return true;
    }

    void onMidiData(uint32_t, uint32_t message, uint16_t) override {
        throw std::out_of_range("no table entry for message " + std::to_string(message & 0xFF));
    }
};

}  // namespace

namespace module_library {

bool describe(ModuleProperties* properties) noexcept {
    properties->name = "Throwing";
    properties->identifier = "semhost throwing test module";
    properties->aboutText = "lets an exception escape its event entry";
    return true;
}

ModuleBase* create(HostCallback hostCallback, intptr_t hostHandle) noexcept {
    return new (std::nothrow) ThrowingModule(hostCallback, hostHandle);
}

}  // namespace module_library
