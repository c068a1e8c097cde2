#include "framework/module_base.h"

int32_t MODULE_CDECL ModuleBase::dispatcherEntry(ModuleBinding* record, int32_t code, int32_t index, int32_t value,
                                                 intptr_t pointer, float floatValue) {
    // After dispatchClose the record is gone with its module, so nothing may touch it here
    // afterwards.
    return static_cast<ModuleBase*>(record->moduleObject)->dispatch(code, index, value, pointer, floatValue);
}

void MODULE_CDECL ModuleBase::emptyProcessingEntry(void*) {}

void MODULE_CDECL ModuleBase::eventEntry(void* moduleObject, const ModuleEvent* event) {
    static_cast<ModuleBase*>(moduleObject)->handleEvent(event);
}

int32_t MODULE_CDECL ModuleBase::silentHost(ModuleBinding*, int32_t, int32_t, int32_t, intptr_t, float) { return 0; }

// Passed as ModuleBase, so getPinProperties is reached virtually.
void ModuleBase::open() { buildPinTable(*this); }
