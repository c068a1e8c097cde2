// The base of every module object: its binding record, the dispatcher, the
// pin table and event delivery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "framework/module_abi.h"
#include "framework/pin.h"

class ModuleBase;

// A processing routine: a cdecl entry that the host calls with the module
// object, plus the adjustment from the module object to the object the routine
// works on. Only the entry reaches the host, so every routine installed here
// has adjustment zero.
struct ProcessRoutine {
    ProcessingEntry entry = nullptr;
    intptr_t adjustment = 0;

    bool isEmpty() const noexcept { return entry == nullptr; }
    friend bool operator==(const ProcessRoutine& a, const ProcessRoutine& b) noexcept {
        return (a.isEmpty() && b.isEmpty()) || (a.entry == b.entry && a.adjustment == b.adjustment);
    }
    friend bool operator!=(const ProcessRoutine& a, const ProcessRoutine& b) noexcept { return !(a == b); }

    // The routine for a member function `void M::f()`. Member-function pointers
    // are not cdecl on 32-bit Windows, so the host gets a trampoline instead.
    template <auto Member>
    static ProcessRoutine of() noexcept;
};

class ModuleBase {
public:
    ModuleBase(HostCallback hostCallback, intptr_t hostHandle) noexcept;
    ModuleBase(const ModuleBase&) = delete;  // the embedded record must keep its address
    ModuleBase& operator=(const ModuleBase&) = delete;

    // Module objects come from the ordinary heap, and a failed allocation makes
    // `new` answer null: nothing may throw across the boundary, and the library
    // needs no exception runtime of its own.
    static void* operator new(std::size_t size) noexcept { return std::malloc(size); }
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
    static void operator delete(void* object) noexcept { std::free(object); }

    // The virtual operations, in the order the host binding relies on.
    virtual ~ModuleBase();
    virtual void onPinStatusChange(Pin& /*pin*/) {}
    virtual void handleEvent(const ModuleEvent* event);
    virtual int32_t dispatch(int32_t code, int32_t index, int32_t value, intptr_t pointer, float floatValue);
    virtual void open();
    virtual void close() {}
    virtual void spareOperation(int32_t /*first*/, int32_t /*second*/) {}
    virtual void setSampleRate(float rate) { sampleRate = rate; }
    virtual void setBlockSize(int32_t size) { blockSize = size; }
    virtual float getSampleRate() { return sampleRate; }
    virtual int32_t getBlockSize() { return blockSize; }
    // True when the module has pin `index` and wrote its description.
    virtual bool getPinProperties(int32_t /*index*/, PinProperties* /*record*/) { return false; }
    virtual bool spareQueryA(int32_t /*argument*/) { return false; }
    virtual bool spareQueryB(int32_t /*argument*/) { return false; }
    virtual void onDispatch8() {}
    virtual void onMidiData(uint32_t /*clock*/, uint32_t /*message*/, uint16_t /*secondValue*/) {}
    virtual void onDispatch12(int32_t /*index*/, intptr_t /*pointer*/) {}

    // The one path of every host request; 0 when there is no callback.
    int32_t callHost(int32_t code, int32_t index = 0, int32_t value = 0, intptr_t pointer = 0,
                     float floatValue = 0.0f) noexcept {
        return hostCallback ? hostCallback(&binding, code, index, value, pointer, floatValue) : 0;
    }

    // Installs routine unless it is the one installed, then tells the host.
    void setProcessRoutine(ProcessRoutine routine) noexcept;

    // Clears the record and asks getPinProperties.
    bool fetchPinProperties(int32_t index, PinProperties* record);

    // Direct indexing; null outside the table, for a pin never set up, or
    // before open.
    Pin* pinAt(int32_t index) noexcept { return pinTable.find(index); }

    uint32_t getClock() noexcept { return static_cast<uint32_t>(callHost(requestGetClock)); }

    ModuleBinding* bindingRecord() noexcept { return &binding; }
    const PinTable& pins() const noexcept { return pinTable; }
    const ProcessRoutine& currentProcessRoutine() const noexcept { return processRoutine; }

private:
    static int32_t MODULE_CDECL dispatcherEntry(ModuleBinding* record, int32_t code, int32_t index, int32_t value,
                                                intptr_t pointer, float floatValue);
    static void MODULE_CDECL emptyProcessingEntry(void* moduleObject);
    static void MODULE_CDECL eventEntry(void* moduleObject, const ModuleEvent* event);

    HostCallback hostCallback;
    ModuleBinding binding;
    float sampleRate;
    int32_t blockSize;
    PinTable pinTable;
    ProcessRoutine processRoutine;
};

// Inline, so that a send is one call into the host and no call around it.
inline int32_t Pin::sendMidi(uint32_t clock, uint32_t message) noexcept {
    return module_->callHost(requestSendMidi, index_, static_cast<int32_t>(message), static_cast<intptr_t>(clock));
}

namespace module_detail {
template <auto Member>
struct Trampoline;

template <class Module, void (Module::*Member)()>
struct Trampoline<Member> {
    static void MODULE_CDECL call(void* moduleObject) {
        (static_cast<Module*>(static_cast<ModuleBase*>(moduleObject))->*Member)();
    }
};
}  // namespace module_detail

template <auto Member>
ProcessRoutine ProcessRoutine::of() noexcept {
    return ProcessRoutine{&module_detail::Trampoline<Member>::call, 0};
}
