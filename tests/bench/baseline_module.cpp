/*
 * Answers the module contract with almost no work of its own, as a floor for the timings.
 * baselineMakeModule allocates one Baseline, which holds both the record given to the host and the
 * module's state, and fills in three entries. Through them the host has the pins described, opens
 * the module, sends it events and at last closes it. Close deletes the object and the record
 * inside it, so it must be the host's last call.
 */
#include "tests/bench/baseline_module.h"

#include <new>

namespace {

// Settings pins give a variable, a default and a list; the lists need only
// be texts that stay put, not the real ones.
struct PinRow {
    const char* name;
    int32_t direction;
    int32_t dataType;
    const char* defaultText;
    const char* choiceList;
};

// The row number is the pin index, and rows 2 to 4 belong to settings[0] to settings[2]; a
// reordered row would describe the wrong pin.
constexpr PinRow pinRows[] = {
    {"MIDI In", pinDirectionInput, pinDataMidi, nullptr, nullptr},
    {"MIDI Out", pinDirectionOutput, pinDataMidi, nullptr, nullptr},
    {"Channel", pinDirectionInput, pinDataEnumValue, "-1", "Any=-1"},
    {"Program In", pinDirectionInput, pinDataEnumValue, "0", "None=-2,Any=-1"},
    {"Program Out", pinDirectionInput, pinDataEnumValue, "0", "1=0"},
};

struct Baseline {
    ModuleBinding binding;
    HostCallback host;
    int16_t settings[3];
    int16_t lastProgram[16];
};

// Open and close are rare: kept apart, they cost the frequent paths no
// saved registers.
[[gnu::noinline]] int32_t openOrClose(Baseline* self, int32_t code) {
    if (code == dispatchOpen) {
        // Both requests are made for their cost alone: their answers are dropped.
        self->host(&self->binding, requestGetPinCount, 0, 0, 0, 0.0f);
        self->host(&self->binding, requestProcessRoutineChanged, 0, 0, 0, 0.0f);
        return 0;
    }
    // Any other code lands here too and is answered with 0, leaving the object alive.
    if (code != dispatchClose) return 0;
    // The binding lives inside self, so the host's record pointer dangles from here on.
    delete self;
    return 1;
}

int32_t MODULE_CDECL dispatcher(ModuleBinding* record, int32_t code, int32_t index, int32_t, intptr_t pointer, float) {
    Baseline* self = static_cast<Baseline*>(record->moduleObject);
    if (code != dispatchGetPinProperties) return openOrClose(self, code);
    // The cast turns a negative index into a huge number (-1 becomes 4294967295), so one
    // comparison refuses both ends of the range.
    if (static_cast<uint32_t>(index) >= 5) return 0;
    const PinRow& row = pinRows[index];
    PinProperties* out = reinterpret_cast<PinProperties*>(pointer);
    out->name = row.name;
    out->direction = row.direction;
    out->dataType = row.dataType;
    // Only settings pins have a variable: index 3 gets the address of settings[1], which the host
    // then writes directly. For the two MIDI pins these fields stay as the host left them.
    if (index >= 2) {
        out->variable = &self->settings[index - 2];
        out->defaultText = row.defaultText;
        out->choiceList = row.choiceList;
    }
    return 1;
}

void MODULE_CDECL processing(void* object) {
    Baseline* self = static_cast<Baseline*>(object);
    self->host(&self->binding, requestIdleNotice, 0, 0, 0, 0.0f);
}

[[gnu::noinline]] void resend(Baseline* self, intptr_t pin) {
    // The clock is asked for before the pin is checked, so a status change of a MIDI pin costs
    // this request too. Going through uint32_t keeps a clock above 0x7FFFFFFF from being
    // sign-extended where intptr_t has 64 bits.
    const intptr_t clock = static_cast<uint32_t>(self->host(&self->binding, requestGetClock, 0, 0, 0, 0.0f));
    if (pin < 2 || pin > 4) return;
    // The status byte is lowest and the program sits above it: channel 2 with program 5 gives 0xC2
    // + 0x500 = 0x5C2.
    for (int32_t channel = 0; channel < 16; ++channel)
        self->host(&self->binding, requestSendMidi, 1, 0xC0 + channel + (self->lastProgram[channel] << 8), clock, 0.0f);
}

// MIDI goes straight back to the host with its word and clock; a settings pin
// resends the stored programs, unmapped.
void MODULE_CDECL event(void* object, const ModuleEvent* event) {
    Baseline* self = static_cast<Baseline*>(object);
    if (event->type == eventMidi) {
        self->host(&self->binding, requestSendMidi, 1, event->value, static_cast<intptr_t>(event->clock), 0.0f);
        return;
    }
    if (event->type == eventPinStatus) resend(self, event->pointer);
}

}  // namespace

ModuleBinding* MODULE_CDECL baselineMakeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                               intptr_t hostHandle) {
    if (index != 0 || kind != moduleKindInstance) return nullptr;
    // The braces zero the settings and programs, and nothrow turns a failed allocation into the
    // null answer below.
    Baseline* self = new (std::nothrow) Baseline{};
    if (!self) return nullptr;
    self->binding.magic = moduleBindingMagic;
    self->binding.version = moduleBindingVersion;
    self->binding.hostHandle = hostHandle;
    // The host passes this pointer to the processing and event entries, while the dispatcher reads
    // it back from the record.
    self->binding.moduleObject = self;
    self->binding.dispatcherEntry = &dispatcher;
    self->binding.processingEntry = &processing;
    self->binding.eventEntry = &event;
    self->host = hostCallback;
    return &self->binding;
}
