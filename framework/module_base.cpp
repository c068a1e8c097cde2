#include "framework/module_base.h"

#include <cstring>

ModuleBase::ModuleBase(HostCallback callback, intptr_t hostHandle) noexcept
    : hostCallback(callback),
      sampleRate(44100.0f),
      blockSize(1024),
      processRoutine{&ModuleBase::emptyProcessingEntry, 0} {
    std::memset(&binding, 0, sizeof binding);
    binding.magic = moduleBindingMagic;
    binding.version = moduleBindingVersion;
    binding.hostHandle = hostHandle;
    binding.moduleObject = this;
    binding.dispatcherEntry = &ModuleBase::dispatcherEntry;
    binding.processingEntry = &ModuleBase::emptyProcessingEntry;
    binding.eventEntry = &ModuleBase::eventEntry;
}

ModuleBase::~ModuleBase() = default;  // pinTable releases its pins, last to first

int32_t MODULE_CDECL ModuleBase::dispatcherEntry(ModuleBinding* record, int32_t code, int32_t index, int32_t value,
                                                 intptr_t pointer, float floatValue) {
    return static_cast<ModuleBase*>(record->moduleObject)->dispatch(code, index, value, pointer, floatValue);
}

void MODULE_CDECL ModuleBase::emptyProcessingEntry(void*) {}

void MODULE_CDECL ModuleBase::eventEntry(void* moduleObject, const ModuleEvent* event) {
    static_cast<ModuleBase*>(moduleObject)->handleEvent(event);
}

int32_t ModuleBase::dispatch(int32_t code, int32_t index, int32_t value, intptr_t pointer, float floatValue) {
    switch (static_cast<uint32_t>(code)) {
    case dispatchOpen: open(); return 0;
    case dispatchClose:
        close();
        delete this;
        return 1;
    case dispatchSetSampleRate: setSampleRate(floatValue); return 0;
    case dispatchSetBlockSize: setBlockSize(value); return 0;
    case dispatchGetPinProperties: return getPinProperties(index, reinterpret_cast<PinProperties*>(pointer)) ? 1 : 0;
    case dispatchCode8: onDispatch8(); return 0;
    case dispatchCode12: onDispatch12(index, pointer); return 0;
    default: return 0;
    }
}

void ModuleBase::setProcessRoutine(ProcessRoutine routine) noexcept {
    if (routine == processRoutine) return;
    processRoutine = routine;
    binding.processingEntry = routine.entry;
    callHost(requestProcessRoutineChanged);
}

bool ModuleBase::fetchPinProperties(int32_t index, PinProperties* record) {
    std::memset(record, 0, sizeof *record);
    return getPinProperties(index, record);
}

void ModuleBase::open() {
    const int32_t count = callHost(requestGetPinCount);
    pinTable.rebuild(count);
    // A failed rebuild leaves no pins: count on the table, not on the host.
    const int32_t available = pinTable.count();

    PinProperties description;
    int32_t described = 0;
    bool more = fetchPinProperties(0, &description);
    while (more && described < available) {
        pinTable[described].init(*this, described, static_cast<uint32_t>(description.dataType), description.variable);
        ++described;
        more = fetchPinProperties(described, &description);
    }

    // The last description set up decides whether the host may add pins.
    fetchPinProperties(described - 1, &description);
    if ((description.flags & pinFlagAutoDuplicate) == 0) return;
    for (int32_t added = described; added < available; ++added)
        pinTable[added].init(*this, added, static_cast<uint32_t>(description.dataType), nullptr);
}

void ModuleBase::handleEvent(const ModuleEvent* event) {
    switch (event->type) {
    case eventPinStatus:
        if (Pin* pin = pinAt(static_cast<int32_t>(event->pointer))) pin->changeStatus(event->value);
        return;
    case eventMidi:
        onMidiData(event->clock, static_cast<uint32_t>(event->value), static_cast<uint16_t>(event->secondValue));
        return;
    case eventRunRoutine: reinterpret_cast<ProcessingEntry>(event->pointer)(this); return;
    default: return;
    }
}
