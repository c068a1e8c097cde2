/* A MIDI pass-through whose event entry never returns once a note-on of
 * velocity 127 arrives: the module call the live host's watchdog must name,
 * and that its end must not wait for. */
#include <stdlib.h>

#include "framework/module_abi.h"

/* One record per instance, allocated in makeModule and freed on dispatchClose. The dispatcher
   casts the ModuleBinding it is handed back to Stuck, so moving binding from first place would
   break that cast and the free that follows it. */
typedef struct Stuck {
    ModuleBinding binding; /* first: moduleObject is the record's own address */
    HostCallback host;
} Stuck;

static void MODULE_CDECL nothing(void* object) { (void)object; }

static void MODULE_CDECL onEvent(void* object, const ModuleEvent* event) {
    Stuck* self = (Stuck*)object;
    /* Other event types leave here, before value is read as a MIDI word. */
    if (event->type != eventMidi) return;
    const uint32_t word = (uint32_t)event->value;
    /* The status is the low byte and the velocity sits in bits 16 to 22: 0x7F3C90 hangs, on
       channel 1 as on the other fifteen, while 0x7E3C90 goes through. forever is volatile, so the
       compiler must reread it on each pass and may not drop the loop. */
    if ((word & 0xF0u) == 0x90u && (word >> 16 & 0x7Fu) == 127u)
        for (volatile int forever = 1; forever;) {}
    if (self->host) self->host(&self->binding, requestSendMidi, 1, (int32_t)word, (intptr_t)event->clock, 0.0f);
}

static int32_t MODULE_CDECL dispatcher(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                       intptr_t pointer, float floatValue) {
    (void)value;
    (void)floatValue;
    Stuck* self = (Stuck*)binding;
    if (code == dispatchClose) {
        free(self);
        return 1;
    }
    if (code == dispatchGetPinProperties) {
        /* Index 0 is the input and 1 the output; -1 or 2 returns 0 and leaves the record
           unwritten. */
        if (index < 0 || index > 1) return 0;
        PinProperties* record = (PinProperties*)pointer;
        record->name = index == 0 ? "MIDI In" : "MIDI Out";
        record->direction = index == 0 ? pinDirectionInput : pinDirectionOutput;
        record->dataType = pinDataMidi;
        return 1;
    }
    return 0;
}

MODULE_EXPORT int32_t MODULE_CDECL getModuleProperties(int32_t index, ModuleProperties* properties) {
    /* Set before the index check, so the version is filled in even when the call returns 0. */
    properties->interfaceVersion = moduleInterfaceVersion;
    if (index != 0) return 0;
    properties->name = "Stuck";
    properties->identifier = "Stuck pass-through";
    properties->aboutText = "hangs in its event entry on a note-on of velocity 127";
    return 1;
}

MODULE_EXPORT ModuleBinding* MODULE_CDECL makeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                                     intptr_t hostHandle) {
    if (index != 0 || kind != moduleKindInstance) return NULL;
    /* Zeroed, so binding fields not assigned below start as 0. */
    Stuck* self = (Stuck*)calloc(1, sizeof *self);
    if (!self) return NULL;
    self->binding.magic = moduleBindingMagic;
    self->binding.version = moduleBindingVersion;
    self->binding.hostHandle = hostHandle;
    self->binding.moduleObject = self;
    self->binding.dispatcherEntry = dispatcher;
    self->binding.processingEntry = nothing;
    self->binding.eventEntry = onEvent;
    self->host = hostCallback;
    return &self->binding;
}
