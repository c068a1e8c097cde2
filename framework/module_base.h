// The base of every module object: its binding record, the dispatcher, the
// pin table, event delivery, and the pins through which a module sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "framework/module_abi.h"

class ModuleBase;
class MidiOutput;

// For a function that a frequent entry reaches by a jump, passing on its own
// stack arguments. GCC would otherwise give the function a private copy that
// takes its arguments in registers, and the entry would have to keep them in
// registers it must save, on every path.
#if defined(__GNUC__) && !defined(__clang__)
#define MODULE_OUT_OF_LINE [[gnu::noipa]]
#else
#define MODULE_OUT_OF_LINE [[gnu::noinline]]
#endif

// Ties the host's pin index to the value the pin reads and is the handle
// through which the module sends on it. Set up once by init, at open.
class Pin final {
public:
    // Created empty, never set up; init gives every field its value.
    Pin() noexcept {}
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    virtual ~Pin() = default;

    // A null variable gives the pin storage of its own, by data type; a
    // pinDataHostValue pin then asks the host for its initial word.
    void init(ModuleBase& owner, int32_t pinIndex, uint32_t type, void* moduleVariable) noexcept;

    // Stores the status and tells the owner. pinStatusOneOff is held only
    // while the owner is being told.
    void changeStatus(int32_t newStatus) noexcept { changeStatusOf(*module_, newStatus); }
    // The same, for a caller that knows the owner's class: owner must be the
    // pin's module.
    template <class Owner>
    void changeStatusOf(Owner& owner, int32_t newStatus) noexcept;

    // The message leaves on this pin at clock. Answers the host's word.
    // Inline, below ModuleBase, whose callHost it calls: a send is one call.
    int32_t sendMidi(uint32_t clock, uint32_t message) noexcept;

    bool isSetUp() const noexcept { return module_ != nullptr; }
    void* variable() const noexcept { return variable_; }
    ModuleBase* module() const noexcept { return module_; }
    int32_t index() const noexcept { return index_; }
    int32_t status() const noexcept { return status_; }
    uint32_t dataType() const noexcept { return dataType_; }
    uint32_t storage() const noexcept { return storage_.word; }

    // For a module's onPinStatusChange that wants to overrule a status.
    void setStatus(int32_t newStatus) noexcept { status_ = newStatus; }

private:
    void* variable_;
    ModuleBase* module_ = nullptr;  // null until init: the pin was never set up
    int32_t index_;
    int32_t status_;
    uint32_t dataType_;
    union Storage {
        uint32_t word;
        int16_t enumValue;  // a list's chosen entry's value, not its position
        uint8_t byteValue;
    } storage_;
};

// Room for Count pins inside a module object, so that opening a module whose
// host counts no more pins than that allocates nothing.
template <int32_t Count>
struct PinRoom {
    alignas(Pin) unsigned char bytes[Count * sizeof(Pin)];
};

// All pins of one module, in one block, as many as the host counts. Pin i is
// the host's pin i. Empty (no block) until the first build.
class PinTable {
public:
    PinTable() noexcept = default;
    PinTable(const PinTable&) = delete;
    PinTable& operator=(const PinTable&) = delete;
    ~PinTable() { release(); }

    // Builds in room (which must outlive the table) whenever count pins fit.
    void provideRoom(void* room, int32_t capacity) noexcept {
        room_ = static_cast<Pin*>(room);
        roomCapacity_ = capacity;
    }

    // Replaces the table by count empty pins. A negative count, or a block that
    // cannot be had, leaves an empty table.
    void rebuild(int32_t count) noexcept {
        release();
        const int32_t wanted = count > 0 ? count : 0;
        Pin* const block = room_ && wanted <= roomCapacity_ ? room_ : allocate(wanted);
        if (!block) return;
        for (int32_t i = 0; i < wanted; ++i) new (&block[i]) Pin();
        pins_ = block;
        count_ = wanted;
    }

    // Destroys the pins, last to first, and frees the block.
    void release() noexcept {
        if (!pins_) return;
        for (int32_t i = count_; i-- > 0;) pins_[i].~Pin();
        if (pins_ != room_) std::free(pins_);
        pins_ = nullptr;
        count_ = 0;
    }

    bool exists() const noexcept { return pins_ != nullptr; }
    int32_t count() const noexcept { return count_; }
    Pin& operator[](int32_t index) noexcept { return pins_[index]; }

    // Null outside the table or for a pin never set up.
    Pin* find(int32_t index) noexcept {
        if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(count_)) return nullptr;
        Pin* pin = &pins_[index];
        return pin->isSetUp() ? pin : nullptr;
    }

private:
    // A block of its own for count pins, or null.
    static Pin* allocate(int32_t count) noexcept;

    Pin* pins_ = nullptr;
    int32_t count_ = 0;
    Pin* room_ = nullptr;
    int32_t roomCapacity_ = 0;
};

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
    virtual ~ModuleBase() = default;  // pinTable releases its pins, last to first
    virtual void onPinStatusChange(Pin& /*pin*/) {}
    virtual void handleEvent(const ModuleEvent* event) { deliverEvent(*this, event); }
    virtual int32_t dispatch(int32_t code, int32_t index, int32_t value, intptr_t pointer, float floatValue) {
        return dispatchCode(*this, code, index, value, pointer, floatValue);
    }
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

    // The one path of every host request. A module made without a callback
    // holds one that answers 0, so no request needs a test of its own.
    int32_t callHost(int32_t code, int32_t index = 0, int32_t value = 0, intptr_t pointer = 0,
                     float floatValue = 0.0f) noexcept {
        return hostCallback(&binding, code, index, value, pointer, floatValue);
    }

    // Installs routine unless it is the one installed, then tells the host.
    void setProcessRoutine(ProcessRoutine routine) noexcept;

    // Clears the record and asks getPinProperties.
    bool fetchPinProperties(int32_t index, PinProperties* record) { return fetchFrom(*this, index, record); }

    // Direct indexing; null outside the table, for a pin never set up, or
    // before open.
    Pin* pinAt(int32_t index) noexcept { return pinTable.find(index); }

    uint32_t getClock() noexcept { return static_cast<uint32_t>(callHost(requestGetClock)); }

    ModuleBinding* bindingRecord() noexcept { return &binding; }
    const PinTable& pins() const noexcept { return pinTable; }
    const ProcessRoutine& currentProcessRoutine() const noexcept { return processRoutine; }

protected:
    // For a final module class that keeps this class's dispatch and
    // handleEvent: the host's dispatcher and event entries then run them on
    // Module itself, so that every operation they reach is Module's own,
    // called without a virtual call. The same operations run in the same
    // order; a class that could be derived from, or that overrides either
    // entry point, keeps the virtual entries.
    template <class Module>
    void bindEntriesDirectly() noexcept {
        static_assert(std::is_final_v<Module>, "a class that can be derived from needs the virtual entries");
        static_assert(std::is_same_v<decltype(&Module::dispatch), decltype(&ModuleBase::dispatch)>,
                      "a module that overrides dispatch must be reached through it");
        static_assert(std::is_same_v<decltype(&Module::handleEvent), decltype(&ModuleBase::handleEvent)>,
                      "a module that overrides handleEvent must be reached through it");
        binding.dispatcherEntry = &directDispatcherEntry<Module>;
        binding.eventEntry = &directEventEntry<Module>;
    }

    // Room in the module object for the pins it expects (see PinRoom).
    template <int32_t Count>
    void providePinRoom(PinRoom<Count>& room) noexcept {
        pinTable.provideRoom(room.bytes, Count);
    }

    // This class's open, asking Module's getPinProperties: for a final
    // Module without a virtual call and inline, so that its writes to the
    // record, which only this routine reads, mostly drop out.
    template <class Module>
    void buildPinTable(Module& module);

private:
    friend class MidiOutput;

    template <class Module>
    static bool fetchFrom(Module& module, int32_t index, PinProperties* record);

    // dispatch and handleEvent, written once for the virtual entries (Module
    // is ModuleBase) and for the direct ones (Module is a final class).
    template <class Module>
    static int32_t dispatchCode(Module& module, int32_t code, int32_t index, int32_t value, intptr_t pointer,
                                float floatValue);
    template <class Module>
    [[gnu::noinline]] static int32_t dispatchOtherCode(Module& module, int32_t code, int32_t index, int32_t value,
                                                       intptr_t pointer, float floatValue);
    template <class Module>
    static void deliverEvent(Module& module, const ModuleEvent* event);
    // Every event but MIDI, kept apart and reached by a jump with the entry's
    // own arguments, so that MIDI events pay nothing for its tests and
    // registers.
    template <class Module>
    MODULE_OUT_OF_LINE [[gnu::flatten]] static void deliverOtherEvent(Module& module, const ModuleEvent* event);

    static int32_t MODULE_CDECL dispatcherEntry(ModuleBinding* record, int32_t code, int32_t index, int32_t value,
                                                intptr_t pointer, float floatValue);
    static void MODULE_CDECL emptyProcessingEntry(void* moduleObject);
    static void MODULE_CDECL eventEntry(void* moduleObject, const ModuleEvent* event);
    template <class Module>
    static int32_t MODULE_CDECL directDispatcherEntry(ModuleBinding* record, int32_t code, int32_t index, int32_t value,
                                                      intptr_t pointer, float floatValue);
    template <class Module>
    static void MODULE_CDECL directEventEntry(void* moduleObject, const ModuleEvent* event);
    static int32_t MODULE_CDECL silentHost(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                           intptr_t pointer, float floatValue);

    HostCallback hostCallback;  // never null: silentHost stands in for a missing one
    ModuleBinding binding;
    float sampleRate;
    int32_t blockSize;
    PinTable pinTable;
    ProcessRoutine processRoutine;
};

// The sends of one pin, bound once, at open: a message costs the module one
// load and the host call, with no test. Sending through it is the pin's
// sendMidi (the same request, index and record); unbound, or bound to a pin
// that is not set up, it reaches no host.
class MidiOutput {
public:
    MidiOutput() noexcept = default;
    MidiOutput(const MidiOutput&) = delete;
    MidiOutput& operator=(const MidiOutput&) = delete;

    // To pin index of module's table as it stands now; bind again after
    // every open.
    void bind(ModuleBase& module, int32_t index) noexcept;

    void send(uint32_t clock, uint32_t message) const noexcept {
        routine_(record_, requestSendMidi, index_, static_cast<int32_t>(message), static_cast<intptr_t>(clock), 0.0f);
    }

    // The same send, for a loop of them, with the record as the caller keeps
    // it: the host may write anywhere while it is called, so the object's
    // fields are read again after each send, a copy in a register is not.
    // index must be the pin bind() was given.
    void send(ModuleBinding* record, int32_t index, uint32_t clock, uint32_t message) const noexcept {
        routine_(record, requestSendMidi, index, static_cast<int32_t>(message), static_cast<intptr_t>(clock), 0.0f);
    }
    ModuleBinding* record() const noexcept { return record_; }

private:
    HostCallback routine_ = &ModuleBase::silentHost;
    ModuleBinding* record_ = nullptr;
    int32_t index_ = 0;
};

inline ModuleBase::ModuleBase(HostCallback callback, intptr_t hostHandle) noexcept
    : hostCallback(callback ? callback : &ModuleBase::silentHost),
      sampleRate(44100.0f),
      blockSize(1024),
      processRoutine{&ModuleBase::emptyProcessingEntry, 0} {
    // Every word named, the reserved ones 0: the whole record is written.
    binding = ModuleBinding{moduleBindingMagic,
                            moduleBindingVersion,
                            hostHandle,
                            this,
                            0,
                            &ModuleBase::dispatcherEntry,
                            &ModuleBase::emptyProcessingEntry,
                            &ModuleBase::eventEntry,
                            {0, 0, 0, 0}};
}

inline void ModuleBase::setProcessRoutine(ProcessRoutine routine) noexcept {
    if (routine == processRoutine) return;
    processRoutine = routine;
    binding.processingEntry = routine.entry;
    callHost(requestProcessRoutineChanged);
}

inline void Pin::init(ModuleBase& owner, int32_t pinIndex, uint32_t type, void* moduleVariable) noexcept {
    variable_ = moduleVariable;
    module_ = &owner;
    index_ = pinIndex;
    status_ = 0;
    dataType_ = type;
    storage_.word = 0;  // the 16-, 8- or 32-bit zero of every type that has storage
    if (moduleVariable) return;
    switch (type) {
    case pinDataEnumValue:
    case pinDataByteValue:
    case pinDataIntValue: break;
    case pinDataHostValue:
        storage_.word = static_cast<uint32_t>(owner.callHost(requestGetPinHostValue, pinIndex));
        break;
    default: return;  // no value of its own: the variable stays null
    }
    variable_ = &storage_;
}

template <class Owner>
void Pin::changeStatusOf(Owner& owner, int32_t newStatus) noexcept {
    status_ = newStatus;
    owner.onPinStatusChange(*this);
    if (newStatus == pinStatusOneOff) status_ = 0;
}

inline int32_t Pin::sendMidi(uint32_t clock, uint32_t message) noexcept {
    return module_->callHost(requestSendMidi, index_, static_cast<int32_t>(message), static_cast<intptr_t>(clock));
}

inline void MidiOutput::bind(ModuleBase& module, int32_t index) noexcept {
    // What the pin's sendMidi would do, taken apart: its owner's routine and
    // record, its index.
    const Pin* const pin = module.pinAt(index);
    routine_ = pin ? pin->module()->hostCallback : &ModuleBase::silentHost;
    record_ = pin ? &pin->module()->binding : nullptr;
    index_ = pin ? pin->index() : 0;
}

template <class Module>
bool ModuleBase::fetchFrom(Module& module, int32_t index, PinProperties* record) {
    // Field by field: for 32 bytes GCC's memset on the 32-bit target is a
    // loop of four instructions a word.
    record->variable = nullptr;
    record->direction = 0;
    record->dataType = 0;
    record->name = nullptr;
    record->defaultText = nullptr;
    record->choiceList = nullptr;
    record->flags = 0;
    record->reserved = 0;
    return module.getPinProperties(index, record);
}

template <class Module>
[[gnu::flatten]] void ModuleBase::buildPinTable(Module& module) {
    const int32_t count = callHost(requestGetPinCount);
    pinTable.rebuild(count);
    // A failed rebuild leaves no pins: count on the table, not on the host.
    const int32_t available = pinTable.count();
    Pin* const pins = pinTable.exists() ? &pinTable[0] : nullptr;

    PinProperties description;
    int32_t described = 0;
    bool more = fetchFrom(module, 0, &description);
    while (more && described < available) {
        pins[described].init(*this, described, static_cast<uint32_t>(description.dataType), description.variable);
        ++described;
        more = fetchFrom(module, described, &description);
    }

    // The last description set up decides whether the host may add pins.
    fetchFrom(module, described - 1, &description);
    if ((description.flags & pinFlagAutoDuplicate) == 0) return;
    for (int32_t added = described; added < available; ++added)
        pins[added].init(*this, added, static_cast<uint32_t>(description.dataType), nullptr);
}

template <class Module>
int32_t ModuleBase::dispatchCode(Module& module, int32_t code, int32_t index, int32_t value, intptr_t pointer,
                                 float floatValue) {
    // Pin descriptions are the one code a host may send often; the others
    // are kept apart, so that they cost it no saved registers.
    if (static_cast<uint32_t>(code) == dispatchGetPinProperties)
        return module.getPinProperties(index, reinterpret_cast<PinProperties*>(pointer)) ? 1 : 0;
    return dispatchOtherCode(module, code, index, value, pointer, floatValue);
}

template <class Module>
int32_t ModuleBase::dispatchOtherCode(Module& module, int32_t code, int32_t index, int32_t value, intptr_t pointer,
                                      float floatValue) {
    switch (static_cast<uint32_t>(code)) {
    case dispatchOpen: module.open(); return 0;
    case dispatchClose:
        module.close();
        delete &module;  // for a final Module the same destructors as through ModuleBase
        return 1;
    case dispatchSetSampleRate: module.setSampleRate(floatValue); return 0;
    case dispatchSetBlockSize: module.setBlockSize(value); return 0;
    case dispatchCode8: module.onDispatch8(); return 0;
    case dispatchCode12: module.onDispatch12(index, pointer); return 0;
    default: return 0;
    }
}

template <class Module>
void ModuleBase::deliverEvent(Module& module, const ModuleEvent* event) {
    if (event->type == eventMidi)
        return module.onMidiData(event->clock, static_cast<uint32_t>(event->value),
                                 static_cast<uint16_t>(event->secondValue));
    deliverOtherEvent(module, event);
}

template <class Module>
void ModuleBase::deliverOtherEvent(Module& module, const ModuleEvent* event) {
    switch (event->type) {
    case eventPinStatus: {
        // An index the table does not hold is out of contract: nothing happens.
        Pin* const pin = module.pinAt(static_cast<int32_t>(event->pointer));
        if (!pin) return;
        // The pins that open sets up belong to the module; for a final Module
        // its own onPinStatusChange is then called without a virtual call.
        if (pin->module() == &module)
            pin->changeStatusOf(module, event->value);
        else
            pin->changeStatus(event->value);
        return;
    }
    case eventRunRoutine: reinterpret_cast<ProcessingEntry>(event->pointer)(static_cast<ModuleBase*>(&module)); return;
    default: return;
    }
}

template <class Module>
[[gnu::flatten]] int32_t MODULE_CDECL ModuleBase::directDispatcherEntry(ModuleBinding* record, int32_t code,
                                                                        int32_t index, int32_t value, intptr_t pointer,
                                                                        float floatValue) {
    Module& module = *static_cast<Module*>(static_cast<ModuleBase*>(record->moduleObject));
    return dispatchCode(module, code, index, value, pointer, floatValue);
}

template <class Module>
[[gnu::flatten]] void MODULE_CDECL ModuleBase::directEventEntry(void* moduleObject, const ModuleEvent* event) {
    deliverEvent(*static_cast<Module*>(static_cast<ModuleBase*>(moduleObject)), event);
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
