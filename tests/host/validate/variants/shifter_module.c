/* A correct module written without the framework and unlike Tavrel in every
 * way the contract leaves open: four pins with the MIDI output last, two list
 * settings of its own, one default written "05", note numbers shifted, and
 * the binding record the first member of its object, so that moduleObject is
 * the record's own address. validate must pass it whole.
 *
 * Built once more per fault class with SHIFTER_FAULT set to one of the names
 * below: each variant breaks exactly one rule of the contract and must fail
 * the check that names that rule. */
#include <stdlib.h>
#include <string.h>

#include "framework/module_abi.h"

#define FAULT_NONE 0
#define FAULT_SEND_UNHELD 1 /* sends on its output pin though the host holds fewer pins */
#define FAULT_SEND_INPUT 2  /* answers a note on its input pin */
#define FAULT_HIGH_BITS 3   /* sends words with bit 24 set */
#define FAULT_SEND_LATER 4  /* keeps the messages and sends them from the processing routine */

#ifndef SHIFTER_FAULT
#define SHIFTER_FAULT FAULT_NONE
#endif

enum { pinNotesIn, pinShift, pinRange, pinNotesOut, pinCountDescribed };

typedef struct Shifter {
    ModuleBinding binding; /* first: the record's address is the object's */
    HostCallback callback;
    int32_t heldPins;
    int16_t shift;
    int16_t range;
    uint32_t pendingClock, pendingWord;
    int pending;
} Shifter;

static int32_t ask(Shifter* self, int32_t code, int32_t index, int32_t value, intptr_t pointer) {
    return self->callback ? self->callback(&self->binding, code, index, value, pointer, 0.0f) : 0;
}

static void send(Shifter* self, int32_t pin, uint32_t clock, uint32_t word) {
#if SHIFTER_FAULT != FAULT_SEND_UNHELD
    if (pin >= self->heldPins) return;
#endif
#if SHIFTER_FAULT == FAULT_HIGH_BITS
    word |= 0x01000000u;
#endif
    ask(self, requestSendMidi, pin, (int32_t)word, (intptr_t)clock);
}

static void MODULE_CDECL idle(void* object) {
    Shifter* self = (Shifter*)object;
    if (self->pending) send(self, pinNotesOut, self->pendingClock, self->pendingWord);
    self->pending = 0;
}

static void MODULE_CDECL nothing(void* object) { (void)object; }

static void onMidi(Shifter* self, uint32_t clock, uint32_t word) {
    const uint32_t kind = word & 0xF0u;
    if (kind == 0x80u || kind == 0x90u) {
        /* The range setting: 0 every note, 1 only the upper half. */
        int note = (int)((word >> 8) & 0x7Fu);
        if (self->range == 0 || note >= 64) note += self->shift;
        if (note < 0 || note > 127) return;
        word = (word & 0xFFFF00FFu) | ((uint32_t)note << 8);
    }
#if SHIFTER_FAULT == FAULT_SEND_INPUT
    if (kind == 0x90u) send(self, pinNotesIn, clock, word);
#endif
#if SHIFTER_FAULT == FAULT_SEND_LATER
    self->pendingClock = clock;
    self->pendingWord = word;
    self->pending = 1;
    return;
#endif
    send(self, pinNotesOut, clock, word);
}

static void MODULE_CDECL onEvent(void* object, const ModuleEvent* event) {
    Shifter* self = (Shifter*)object;
    switch (event->type) {
    case eventMidi: onMidi(self, event->clock, (uint32_t)event->value); break;
    case eventPinStatus:
        /* A new shift ends the notes that sound: they would never be let go. */
        if (event->pointer == pinShift) {
            const uint32_t clock = (uint32_t)ask(self, requestGetClock, 0, 0, 0);
            for (uint32_t channel = 0; channel < 16; ++channel) send(self, pinNotesOut, clock, 0x007BB0u | channel);
        }
        break;
    case eventRunRoutine:
        if (event->pointer) ((void(MODULE_CDECL*)(void*))event->pointer)(self);
        break;
    default: break;
    }
}

static int32_t describe(int32_t index, PinProperties* record) {
    switch (index) {
    case pinNotesIn:
        record->name = "Notes In";
        record->direction = pinDirectionInput;
        record->dataType = pinDataMidi;
        return 1;
    case pinShift:
    case pinRange:
        return 0; /* described by the instance: their variables are its own */
    case pinNotesOut:
        record->name = "Notes Out";
        record->direction = pinDirectionOutput;
        record->dataType = pinDataMidi;
        return 1;
    default: return 0;
    }
}

static int32_t MODULE_CDECL dispatcher(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                       intptr_t pointer, float floatValue) {
    Shifter* self = (Shifter*)binding->moduleObject;
    (void)value;
    (void)floatValue;
    switch (code) {
    case dispatchOpen:
        self->heldPins = ask(self, requestGetPinCount, 0, 0, 0);
        if (self->binding.processingEntry != idle) {
            self->binding.processingEntry = idle;
            ask(self, requestProcessRoutineChanged, 0, 0, 0);
        }
        return 0;
    case dispatchClose: free(self); return 1;
    case dispatchGetPinProperties: {
        PinProperties* record = (PinProperties*)pointer;
        if (index == pinShift || index == pinRange) {
            record->direction = pinDirectionInput;
            record->dataType = pinDataEnumValue;
            record->variable = index == pinShift ? (void*)&self->shift : (void*)&self->range;
            record->name = index == pinShift ? "Shift" : "Range";
            record->choiceList = index == pinShift ? "down=-12,none=0,fourth=05,fifth=7,octave=12" : "all=0,upper=1";
            /* "05": the value 5, written as a host's own files may write it. */
            record->defaultText = index == pinShift ? "05" : "0";
            return 1;
        }
        return describe(index, record);
    }
    default: return 0;
    }
}

MODULE_EXPORT int32_t MODULE_CDECL getModuleProperties(int32_t index, ModuleProperties* properties) {
    properties->interfaceVersion = moduleInterfaceVersion;
    if (index != 0) return 0;
    properties->name = "Shifter";
    properties->identifier = "semhost shifter test module";
    properties->aboutText = "shifts note numbers; four pins, two settings";
    return 1;
}

MODULE_EXPORT ModuleBinding* MODULE_CDECL makeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                                     intptr_t hostHandle) {
    if (index != 0 || kind != moduleKindInstance) return NULL;
    Shifter* self = (Shifter*)calloc(1, sizeof *self);
    if (!self) return NULL;
    self->binding.magic = moduleBindingMagic;
    self->binding.version = moduleBindingVersion;
    self->binding.hostHandle = hostHandle;
    self->binding.moduleObject = self;
    self->binding.dispatcherEntry = dispatcher;
    self->binding.processingEntry = nothing;
    self->binding.eventEntry = onEvent;
    self->callback = hostCallback;
    self->shift = 5;
    return &self->binding;
}
