// The host's side of the binary contract, in one place: a module library
// loaded and its identity read, instances created through makeModule, called
// through their binding records and closed, and their requests answered by a
// Host. Nothing the module hands back is trusted: its texts are read bounded
// and only where memory is readable, and a request counts only when it names
// a live record that makeModule handed out. semhost's commands, the validator
// and the tests all drive modules through this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/module_abi.h"
#include "host/binding/module_loader.h"

namespace semhost {

// ---------------------------------------------------------------------------
// Module texts and memory

// How much of one module text the host reads, its NUL included.
constexpr std::size_t textLimit = 4096;
constexpr std::size_t choiceListLimit = 65536;

// The most pins the host asks descriptions of; a module answering 1 to every
// index would otherwise keep it asking for ever.
constexpr int32_t pinLimit = 1024;

// Copies size bytes from address into out. False when any of them is not
// readable memory; never faults.
bool readModuleMemory(const void* address, void* out, std::size_t size);

// A NUL-terminated 8-bit text at an address the module gave.
struct ModuleText {
    enum class Status { absent, unreadable, unterminated, read };
    Status status = Status::absent;
    std::string bytes;  // without the NUL; empty unless read
    std::size_t limit = textLimit;

    bool isRead() const { return status == Status::read; }
    // "is null", "cannot be read", "has no NUL within 4096 bytes"; empty when read.
    std::string problem() const;
};

ModuleText readModuleText(const void* address, std::size_t limit = textLimit);

// ---------------------------------------------------------------------------
// How calls reach the module

// One call into a module: its entry and its arguments as the platform passes
// them. On 32-bit x86 every argument is a stack word, a float by its bits; on
// x86-64 the integer arguments are in order and the float apart.
struct ModuleCall {
    const void* entry = nullptr;
    uintptr_t words[6] = {};
    uint32_t count = 0;
    float floatValue = 0.0f;
};
// Makes the call and answers the entry's integer result register.
using ModuleCaller = uintptr_t (*)(const ModuleCall& call) noexcept;
// Null: every call is direct, as semhost's own commands make them. The
// validator puts its checked caller here in a check's process.
extern ModuleCaller moduleCaller;

template <typename Argument>
void addArgument(ModuleCall& call, Argument argument) {
    if constexpr (std::is_floating_point_v<Argument>) {
#if defined(__i386__)
        uint32_t bits = 0;
        static_assert(sizeof(float) == sizeof bits && std::is_same_v<Argument, float>);
        std::memcpy(&bits, &argument, sizeof bits);
        call.words[call.count++] = bits;
#else
        call.floatValue = argument;
#endif
    } else if constexpr (std::is_pointer_v<Argument>) {
        call.words[call.count++] = reinterpret_cast<uintptr_t>(argument);
    } else {
        call.words[call.count++] = static_cast<uintptr_t>(argument);
    }
}

// entry(arguments...), through moduleCaller when one is set.
template <typename Result, typename... Parameters, typename... Arguments>
Result callModule(Result (*entry)(Parameters...), Arguments... arguments) {
    static_assert(sizeof...(Parameters) == sizeof...(Arguments) && sizeof...(Parameters) <= 6);
    if (const ModuleCaller caller = moduleCaller) [[unlikely]] {
        ModuleCall call;
        call.entry = reinterpret_cast<const void*>(entry);
        (addArgument<Parameters>(call, static_cast<Parameters>(arguments)), ...);
        const uintptr_t answer = caller(call);
        if constexpr (std::is_pointer_v<Result>)
            return reinterpret_cast<Result>(answer);
        else if constexpr (!std::is_void_v<Result>)
            return static_cast<Result>(answer);
        else
            return;
    }
    return entry(arguments...);
}

// ---------------------------------------------------------------------------
// The library

// What getModuleProperties(0) writes.
struct Identity {
    int32_t answer = 0;  // 1 when the library describes index 0
    int32_t interfaceVersion = 0;
    ModuleText name, identifier, aboutText;  // absent unless answer is 1
};

Identity readIdentity(GetModulePropertiesFunction getModuleProperties);

// ---------------------------------------------------------------------------
// Instances and the host

// One request of a module, with its six arguments as they came.
struct Request {
    ModuleBinding* binding;
    int32_t code;
    int32_t index;
    int32_t value;
    intptr_t pointer;
    float floatValue;
};

// Answers a module's requests. Called from inside the host's own calls into
// the module, with the module's frames on the stack: it must not throw. This
// one answers 0 to everything.
class Host {
public:
    virtual ~Host() = default;
    virtual int32_t answer(const Request& request) noexcept;
    // False for a host to which an idle notice means nothing: a module sends
    // one from every processing call, and it is then answered 0 without
    // reaching answer().
    bool hearsIdleNotices = true;
    // When set, a sendMidi request of the instance being called goes here,
    // with its pin, word and clock, instead of to answer(), which spares the
    // event path the request's record and a virtual call; its answer is the
    // request's.
    using MidiTaker = int32_t (*)(Host& host, int32_t pin, int32_t word, intptr_t clock) noexcept;
    MidiTaker takeMidi = nullptr;
};

// Sees every call the host makes into a module, but those of a loop that
// holds its own Instance::Calling: before() just before it, after() once it
// has returned, with the entry ("makeModule", "dispatcher", "event entry",
// "processing entry") and the dispatcher code or event type (0 for the
// others). Both run on the calling thread and must not throw.
class CallWatcher {
public:
    virtual ~CallWatcher() = default;
    virtual void before(const char* entry, int32_t detail) noexcept = 0;
    virtual void after(const char* entry, int32_t detail) noexcept = 0;
};

// One watcher for the process, or none (null).
extern std::atomic<CallWatcher*> watchedCalls;
void watchCalls(CallWatcher* watcher);

// One module instance, held as a host holds it: through the binding record
// that makeModule handed out, its requests answered by one Host.
class Instance {
public:
    // Builds a module as makeModule does, given the callback and host handle.
    using Maker = std::function<ModuleBinding*(HostCallback callback, intptr_t hostHandle)>;

    // makeModule(index, kind) bound to host; null when it answered null.
    static std::unique_ptr<Instance> make(MakeModuleFunction makeModule, Host& host, int32_t index = 0,
                                          int32_t kind = moduleKindInstance);
    // The same for a module that something else builds, a test's own say.
    static std::unique_ptr<Instance> create(Host& host, const Maker& maker);

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();  // closes, unless close() or abandon() came first

    ModuleBinding* binding() const { return binding_; }
    // The hostHandle the module was given; it must come back in the record.
    intptr_t hostHandle() const { return reinterpret_cast<intptr_t>(this); }
    Host& host() const { return host_; }

    // Why the record cannot be called, read without trusting its address:
    // the magic, the dispatcher and event entries. Empty when it can.
    std::string recordProblem() const;

    int32_t dispatch(int32_t code, int32_t index = 0, int32_t value = 0, intptr_t pointer = 0, float floatValue = 0.0f);
    int32_t open() { return dispatch(dispatchOpen); }
    // dispatchGetPinProperties into the record as given, not cleared.
    int32_t describePin(int32_t index, PinProperties& record);
    // Descriptions 0, 1, ... each into a zeroed record, up to the first
    // answer 0. A module still answering after pinLimit pins is a runaway:
    // the list then holds pinLimit + 1 records.
    std::vector<PinProperties> describePins();

    void deliver(const ModuleEvent& event) {
        const Calling calling(this, "event entry", event.type);
        callModule(binding_->eventEntry, binding_->moduleObject, &event);
    }
    void deliverMidi(uint32_t clock, uint32_t word, int32_t secondValue = 0);
    void deliverPinStatus(int32_t pin, int32_t status = 0);
    // Calls whatever routine the record holds now: the module may replace it
    // at any time and announces it only afterwards.
    void process() {
        const Calling calling(this, "processing entry");
        if (const ProcessingEntry entry = binding_->processingEntry) callModule(entry, binding_->moduleObject);
    }

    // Marks, for this thread, the instance being called, so that its requests
    // are known without a search. An instance whose record is not known yet
    // is one inside makeModule. Every call into the module is made with one
    // alive; a loop of many calls can hold one itself around all of them and
    // use the ...Called forms, which leave the marking to it (and are not
    // shown to a CallWatcher: entry is null for such a loop).
    class Calling {
    public:
        explicit Calling(Instance* instance, const char* entry = nullptr, int32_t detail = 0)
            : previous_(current_),
              entry_(entry),
              detail_(detail),
              watcher_(entry ? watchedCalls.load(std::memory_order_relaxed) : nullptr) {
            current_ = instance;
            if (watcher_) watcher_->before(entry_, detail_);
        }
        ~Calling() {
            if (watcher_) watcher_->after(entry_, detail_);
            current_ = previous_;
        }
        Calling(const Calling&) = delete;
        Calling& operator=(const Calling&) = delete;
        static Instance* current() { return current_; }

    private:
        Instance* previous_;
        const char* entry_;
        int32_t detail_;
        CallWatcher* watcher_;
        // The library is built position-independent, for the test modules
        // that link it; the general model would make every access a call.
#ifdef __ELF__
        [[gnu::tls_model("initial-exec")]]
#endif
        static inline thread_local Instance* current_ = nullptr;
    };
    // With a Calling of this instance alive. Direct calls: such a loop is
    // semhost playing a song, never a check, whose calls go through the
    // forms above.
    void deliverCalled(const ModuleEvent& event) { binding_->eventEntry(binding_->moduleObject, &event); }
    void processCalled() {
        if (const ProcessingEntry entry = binding_->processingEntry) entry(binding_->moduleObject);
    }

    // The instance this thread is calling into now, or null when the thread
    // is in no call of the host's.
    static const Instance* beingCalled();

    // dispatchClose; the record is dead afterwards. Answers close's answer.
    int32_t close();
    // Forgets a record that cannot be closed: leaking it beats calling garbage.
    void abandon();

private:
    Instance(Host& host) : host_(host) {}
    static int32_t MODULE_CDECL callback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                         intptr_t pointer, float floatValue) noexcept;
    // Its arguments in the registers they came in, and the instance after them.
    [[gnu::noinline]] static int32_t strayCallback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                                   intptr_t pointer, Instance* instance, float floatValue) noexcept;

    Host& host_;
    ModuleBinding* binding_ = nullptr;
};

// Requests that named no live record of this host, came while makeModule ran,
// or came from a record whose hostHandle changed, one line each, oldest first.
// They are answered 0 (the last kind by the record's own host). Meeting one
// takes no lock and allocates nothing, on whatever thread the module asks:
// the first 1024 are kept and made text here, the rest counted in a last line.
std::vector<std::string> strayRequests();
// Forgets them: a process that runs one check after another.
void forgetStrayRequests();

// ---------------------------------------------------------------------------
// The recording host of the validator and the tests

// One sendMidi request: the pin from the index position, the clock from the
// pointer position, the word from the value position.
struct SentMidi {
    int32_t pin;
    uint32_t clock;
    uint32_t word;
    friend bool operator==(const SentMidi& a, const SentMidi& b) {
        return a.pin == b.pin && a.clock == b.clock && a.word == b.word;
    }
};

// Records every request with its six arguments and answers from a script.
class RecordingHost : public Host {
public:
    std::vector<Request> requests;
    std::vector<uint32_t> clocksGiven;  // every getClock answer, in order

    // The script: getPinCount, getClock and getPinHostValue answered from
    // these, everything else with 0.
    int32_t pinCount = 0;
    uint32_t clock = 0;      // the next getClock answer
    uint32_t clockStep = 0;  // added after each answer; 1 gives every answer a clock of its own
    std::function<int32_t(int32_t index)> pinHostValue;  // unset: hostValueOf(index)
    // When set, answers every request instead.
    std::function<int32_t(const Request&)> script;

    static int32_t hostValueOf(int32_t index) { return 0x48560000 + index; }

    int32_t answer(const Request& request) noexcept override;

    std::vector<int32_t> codes() const;
    std::vector<SentMidi> sent() const;
    void clear() {
        requests.clear();
        clocksGiven.clear();
    }
};

}  // namespace semhost
