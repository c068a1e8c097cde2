/* A module with the setting types and outputs a list-only host cannot reach:
 * notes below a split point leave on one MIDI output, notes from it on leave
 * on another transposed, everything else on the first. The split point is a
 * byte setting, the transposition an integer setting, and a tag is a host
 * value the module has no variable for: it asks the host for it at open and
 * answers a controller on channel 16 with it, so that a test can see which
 * word the host gave. Six pins:
 *
 *   0 MIDI In     input   midi
 *   1 Low Out     output  midi      everything but the high notes
 *   2 High Out    output  midi      notes from the split point on, transposed
 *   3 Split       input   byteValue default 60
 *   4 Transpose   input   intValue  default 0; a new value ends High Out's notes
 *   5 Tag         input   hostValue no variable; controller 20 on channel 16
 *                                   answered with its low 7 bits */
#include <stdlib.h>

#include "framework/module_abi.h"

enum { pinIn, pinLow, pinHigh, pinSplit, pinTranspose, pinTag, pinsDescribed };

typedef struct Splitter {
    ModuleBinding binding;
    HostCallback callback;
    int32_t heldPins;
    uint8_t split;
    int32_t transpose;
    int32_t tag;
} Splitter;

static int32_t ask(Splitter* self, int32_t code, int32_t index, int32_t value, intptr_t pointer) {
    return self->callback ? self->callback(&self->binding, code, index, value, pointer, 0.0f) : 0;
}

static void send(Splitter* self, int32_t pin, uint32_t clock, uint32_t word) {
    if (pin < self->heldPins) ask(self, requestSendMidi, pin, (int32_t)word, (intptr_t)clock);
}

static void MODULE_CDECL idle(void* object) { ask((Splitter*)object, requestIdleNotice, 0, 0, 0); }

static void MODULE_CDECL nothing(void* object) { (void)object; }

static void onMidi(Splitter* self, uint32_t clock, uint32_t word) {
    const uint32_t kind = word & 0xF0u, note = (word >> 8) & 0x7Fu;
    if ((kind == 0x80u || kind == 0x90u) && note >= self->split) {
        const int32_t moved = (int32_t)note + self->transpose;
        if (moved >= 0 && moved <= 127) send(self, pinHigh, clock, (word & 0xFF00FFu) | (uint32_t)moved << 8);
        return;
    }
    if ((word & 0xFFFFu) == 0x14BFu) word = 0x14BFu | ((uint32_t)self->tag & 0x7Fu) << 16;
    send(self, pinLow, clock, word);
}

static void MODULE_CDECL onEvent(void* object, const ModuleEvent* event) {
    Splitter* self = (Splitter*)object;
    if (event->type == eventMidi) {
        onMidi(self, event->clock, (uint32_t)event->value);
    } else if (event->type == eventRunRoutine && event->pointer) {
        ((ProcessingEntry)event->pointer)(self);
    } else if (event->type == eventPinStatus && event->pointer == pinTranspose) {
        const uint32_t clock = (uint32_t)ask(self, requestGetClock, 0, 0, 0);
        for (uint32_t channel = 0; channel < 16; ++channel) send(self, pinHigh, clock, 0x007BB0u | channel);
    }
}

static int32_t MODULE_CDECL dispatcher(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                       intptr_t pointer, float floatValue) {
    Splitter* self = (Splitter*)binding->moduleObject;
    (void)value;
    (void)floatValue;
    if (code == dispatchOpen) {
        self->heldPins = ask(self, requestGetPinCount, 0, 0, 0);
        if (self->heldPins > pinTag) self->tag = ask(self, requestGetPinHostValue, pinTag, 0, 0);
        if (self->binding.processingEntry != idle) {
            self->binding.processingEntry = idle;
            ask(self, requestProcessRoutineChanged, 0, 0, 0);
        }
        return 0;
    }
    if (code == dispatchClose) {
        free(self);
        return 1;
    }
    if (code != dispatchGetPinProperties || index < 0 || index >= pinsDescribed) return 0;
    PinProperties* record = (PinProperties*)pointer;
    static const char* const names[] = {"MIDI In", "Low Out", "High Out", "Split", "Transpose", "Tag"};
    record->name = names[index];
    record->direction = index == pinLow || index == pinHigh ? pinDirectionOutput : pinDirectionInput;
    switch (index) {
    case pinSplit:
        record->dataType = pinDataByteValue;
        record->variable = &self->split;
        record->defaultText = "60";
        break;
    case pinTranspose:
        record->dataType = pinDataIntValue;
        record->variable = &self->transpose;
        record->defaultText = "0";
        break;
    case pinTag: record->dataType = pinDataHostValue; break;
    default: record->dataType = pinDataMidi; break;
    }
    return 1;
}

MODULE_EXPORT int32_t MODULE_CDECL getModuleProperties(int32_t index, ModuleProperties* properties) {
    properties->interfaceVersion = moduleInterfaceVersion;
    if (index != 0) return 0;
    properties->name = "Splitter";
    properties->identifier = "semhost splitter test module";
    properties->aboutText = "splits notes over two outputs; a byte, an integer and a host value";
    return 1;
}

MODULE_EXPORT ModuleBinding* MODULE_CDECL makeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                                     intptr_t hostHandle) {
    if (index != 0 || kind != moduleKindInstance) return NULL;
    Splitter* self = (Splitter*)calloc(1, sizeof *self);
    if (!self) return NULL;
    self->binding.magic = moduleBindingMagic;
    self->binding.version = moduleBindingVersion;
    self->binding.hostHandle = hostHandle;
    self->binding.moduleObject = self;
    self->binding.dispatcherEntry = dispatcher;
    self->binding.processingEntry = nothing; /* the empty routine until open */
    self->binding.eventEntry = onEvent;
    self->callback = hostCallback;
    self->split = 60;
    return &self->binding;
}
