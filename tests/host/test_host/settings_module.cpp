// A module with a setting of every data type, each variable followed by guard
// bytes. When a setting changes it sends, on MIDI Out at getClock's answer,
// the value its variable holds and then the four bytes after it, so that a
// test sees how many bytes the host wrote; MIDI goes through unchanged.
#include <cstring>
#include <new>

#include "framework/module_base.h"
#include "framework/module_library.h"
#include "framework/pin_description.h"

namespace {

class SettingsModule final : public ModuleBase {
public:
    enum PinIndex : int32_t { pinMidiIn, pinMidiOut, pinList, pinByte, pinInt, pinHost, pinCount };

    SettingsModule(HostCallback hostCallback, intptr_t hostHandle) noexcept : ModuleBase(hostCallback, hostHandle) {}

    bool getPinProperties(int32_t index, PinProperties* record) override {
        switch (index) {
        case pinMidiIn: describeMidiPin(record, pinDirectionInput, "MIDI In"); return true;
        case pinMidiOut: describeMidiPin(record, pinDirectionOutput, "MIDI Out"); return true;
        case pinList: describeListPin(record, pinDirectionInput, "List", list.value, "A=-1,B=7", "-1"); return true;
        case pinByte: describeBytePin(record, pinDirectionInput, "Byte", byte.value, "0"); return true;
        case pinInt: describeIntPin(record, pinDirectionInput, "Integer", integer.value, "0"); return true;
        case pinHost: describeHostValuePin(record, pinDirectionInput, "Host value", host.value); return true;
        default: return false;
        }
    }
    void open() override {
        ModuleBase::open();
        output.bind(*this, pinMidiOut);
    }
    void onMidiData(uint32_t clock, uint32_t message, uint16_t) override { output.send(clock, message); }
    void onPinStatusChange(Pin& pin) override {
        const uint32_t clock = getClock();
        switch (pin.index()) {
        case pinList: report(clock, static_cast<uint32_t>(list.value), list.guard()); break;
        case pinByte: report(clock, byte.value, byte.guard()); break;
        case pinInt: report(clock, static_cast<uint32_t>(integer.value), integer.guard()); break;
        case pinHost: report(clock, static_cast<uint32_t>(host.value), host.guard()); break;
        default: report(clock, 0, 0); break;
        }
    }

private:
    // The four bytes just after the variable: a write wider than it lands
    // there.
    template <class Value>
    struct Guarded {
        Value value{};
        unsigned char after[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        uint32_t guard() const noexcept {
            uint32_t word;
            std::memcpy(&word, after, sizeof word);
            return word;
        }
    };
    void report(uint32_t clock, uint32_t value, uint32_t guard) {
        output.send(clock, value);
        output.send(clock, guard);
    }

    Guarded<ListValue> list;
    Guarded<ByteValue> byte;
    Guarded<IntValue> integer;
    Guarded<HostValue> host;
    MidiOutput output;
};

}  // namespace

namespace module_library {

bool describe(ModuleProperties* properties) noexcept {
    properties->name = "Settings";
    properties->identifier = "TEST Settings";
    properties->aboutText = "every setting type";
    return true;
}

ModuleBase* create(HostCallback hostCallback, intptr_t hostHandle) noexcept {
    return new (std::nothrow) SettingsModule(hostCallback, hostHandle);
}

}  // namespace module_library
