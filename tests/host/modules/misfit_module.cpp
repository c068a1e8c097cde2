// A module library that does what a host must survive: a choice list with a
// space in it, a default that is no value of its list, sends on the wrong
// pin, words that are no channel message, a send from the processing routine,
// a clock that is not the event's, and texts that cannot be read. Built also
// as a variant that refuses to make an instance.
#include <cstring>
#include <new>

#include "framework/module_abi.h"

namespace {

struct Misfit {
    ModuleBinding binding;  // first: the dispatcher finds the object from it
    HostCallback host = nullptr;
    int16_t broken = 0;
    int16_t odd = 0;
};

int32_t call(Misfit* module, int32_t code, int32_t index = 0, int32_t value = 0, intptr_t pointer = 0) {
    return module->host ? module->host(&module->binding, code, index, value, pointer, 0.0f) : 0;
}

Misfit* of(void* object) { return static_cast<Misfit*>(object); }

[[maybe_unused]] void MODULE_CDECL process(void* object) { call(of(object), requestSendMidi, 1, 0x00403C90, 0); }

[[maybe_unused]] void MODULE_CDECL onEvent(void* object, const ModuleEvent* event) {
    Misfit* module = of(object);
    if (event->type != eventMidi) return;
    const intptr_t clock = static_cast<intptr_t>(event->clock);
    call(module, requestSendMidi, 1, event->value, clock);
    call(module, requestSendMidi, 1, 0xF8, clock);        // timing clock: no place in a track
    call(module, requestSendMidi, 1, 0x00FF3C90, clock);  // velocity with bit 7 set
    call(module, requestSendMidi, 0, event->value, clock);
    call(module, requestSendMidi, 1, event->value, clock + 1);
}

// 80 KiB of text without a NUL, beyond what a host reads of any text.
struct Endless {
    char bytes[80 * 1024];
    Endless() { std::memset(bytes, 'x', sizeof bytes); }
} endlessText;
const char* const endless = endlessText.bytes;

struct PinText {
    const char* name;
    int32_t direction;
    int32_t dataType;
    const char* defaultText;
    const char* choiceList;
};

const PinText pins[] = {
    {"MIDI In", pinDirectionInput, pinDataMidi, nullptr, nullptr},
    {"MIDI Out", pinDirectionOutput, pinDataMidi, nullptr, nullptr},
    {"Broken", pinDirectionInput, pinDataEnumValue, "1", "a=1, b=2"},
    {"Odd", pinDirectionInput, pinDataEnumValue, "7", "x=1,y=2"},
    {"Level", pinDirectionInput, pinDataIntValue, "3", nullptr},
    // A name at an address that cannot be read, a default with no NUL in
    // sight and a choice list like it: the host reads none of them whole.
    {reinterpret_cast<const char*>(uintptr_t(16)), pinDirectionInput, pinDataEnumValue, endless, endless},
};

[[maybe_unused]] int32_t MODULE_CDECL dispatcher(ModuleBinding* binding, int32_t code, int32_t index, int32_t,
                                                 intptr_t pointer, float) {
    Misfit* module = reinterpret_cast<Misfit*>(binding);
    switch (code) {
    case dispatchOpen: call(module, requestGetPinCount); return 0;
    case dispatchClose: delete module; return 1;
    case dispatchGetPinProperties: {
        if (index < 0 || index >= int32_t(sizeof pins / sizeof pins[0])) return 0;
        PinProperties* record = reinterpret_cast<PinProperties*>(pointer);
        const PinText& pin = pins[index];
        record->name = pin.name;
        record->direction = pin.direction;
        record->dataType = pin.dataType;
        record->defaultText = pin.defaultText;
        record->choiceList = pin.choiceList;
        if (index == 2) record->variable = &module->broken;
        if (index == 3) record->variable = &module->odd;
        return 1;
    }
    default: return 0;
    }
}

}  // namespace

extern "C" {

MODULE_EXPORT int32_t MODULE_CDECL getModuleProperties(int32_t index, ModuleProperties* properties) {
    properties->interfaceVersion = 7;
    if (index != 0) return 0;
    properties->name = "Misfit \"odd\"\tone";
    properties->identifier = "caf\xE9 \xC3\xA9";  // Latin-1, then UTF-8
    properties->aboutText = "line one\nline two";
    return 1;
}

MODULE_EXPORT ModuleBinding* MODULE_CDECL makeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                                     intptr_t hostHandle) {
#ifdef MISFIT_REFUSING
    (void)index, (void)kind, (void)hostCallback, (void)hostHandle;
    return nullptr;
#else
    if (index != 0 || kind != moduleKindInstance) return nullptr;
    Misfit* module = new (std::nothrow) Misfit;
    if (!module) return nullptr;
    std::memset(&module->binding, 0, sizeof module->binding);
    module->binding.magic = moduleBindingMagic;
    module->binding.version = moduleBindingVersion;
    module->binding.hostHandle = hostHandle;
    module->binding.moduleObject = module;
    module->binding.dispatcherEntry = dispatcher;
    module->binding.processingEntry = process;
    module->binding.eventEntry = onEvent;
    module->host = hostCallback;
    return &module->binding;
#endif
}

}  // extern "C"
