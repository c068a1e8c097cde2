// Channel Filter: passes the MIDI messages of one channel from "MIDI In" to
// "MIDI Out" and drops the others, or the reverse; system messages, which
// have no channel, always pass.
#include <new>

#include "framework/midi_word.h"
#include "framework/module_base.h"
#include "framework/module_library.h"
#include "framework/pin_description.h"

namespace {

class ChannelFilter final : public ModuleBase {
public:
    enum Pin : int32_t { pinMidiIn, pinMidiOut, pinChannel, pinMode, pinCount };
    static constexpr ListValue modePass = 0, modeBlock = 1;

    ChannelFilter(HostCallback hostCallback, intptr_t hostHandle) noexcept : ModuleBase(hostCallback, hostHandle) {
        providePinRoom(pinRoom);
    }

    bool getPinProperties(int32_t index, PinProperties* record) override {
        switch (index) {
        case pinMidiIn: describeMidiPin(record, pinDirectionInput, "MIDI In"); return true;
        case pinMidiOut: describeMidiPin(record, pinDirectionOutput, "MIDI Out"); return true;
        case pinChannel:
            // The host writes the chosen entry's value, the number after
            // '=', into channel: -1 for "Any", 0 for "1", ...
            describeListPin(record, pinDirectionInput, "Channel", channel,
                            "Any=-1,1=0,2=1,3=2,4=3,5=4,6=5,7=6,8=7,9=8,10=9,11=10,12=11,13=12,14=13,15=14,16=15",
                            "-1");
            return true;
        case pinMode: describeListPin(record, pinDirectionInput, "Mode", mode, "Pass=0,Block=1", "0"); return true;
        default: return false;
        }
    }

    void open() override {
        ModuleBase::open();  // builds the pin table: first, always
        output.bind(*this, pinMidiOut);
    }

    void onMidiData(uint32_t clock, uint32_t message, uint16_t) override {
        if (midi::status(message) < midi::kindSystem) {
            const bool chosen = channel == -1 || static_cast<uint32_t>(channel) == midi::channel(message);
            if (chosen != (mode == modePass)) return;
        }
        output.send(clock, message);
    }

private:
    ListValue channel = -1;
    ListValue mode = modePass;
    MidiOutput output;
    PinRoom<pinCount> pinRoom;
};

}  // namespace

namespace module_library {

bool describe(ModuleProperties* properties) noexcept {
    properties->name = "Channel Filter";
    properties->identifier = "EXAMPLE Channel Filter";  // unique: put your own name first
    properties->aboutText = "Passes or blocks the MIDI messages of one channel";
    return true;
}

ModuleBase* create(HostCallback hostCallback, intptr_t hostHandle) noexcept {
    return new (std::nothrow) ChannelFilter(hostCallback, hostHandle);
}

}  // namespace module_library
