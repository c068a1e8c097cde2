// What a host written against the binary contract alone has: the library file
// beside it, the loader, two exports and records handled as bytes at their
// 32-bit offsets. Nothing here knows the library's code or its structs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "framework/module_abi.h"
#include "tests/e2e/stack_offset_call.h"

namespace e2e {

// The contract's numbers, written out here rather than taken from the header,
// so that a header whose values drifted cannot pass with them.
enum : int32_t {
    requestGetClock = 3,
    requestSendMidi = 4,
    requestIdleNotice = 10,
    requestGetPinCount = 14,
    requestProcessRoutineChanged = 22,
};
enum : int32_t {
    codeOpen = 0,
    codeClose = 1,
    codeSetSampleRate = 2,
    codeSetBlockSize = 3,
    codeGetPinProperties = 6,
};
enum : int32_t { eventPinStatusType = 0, eventMidiType = 2 };

// Byte offsets in the records, as fixed for 32-bit addresses.
enum : size_t {
    bindingMagic = 0,
    bindingVersion = 4,
    bindingHostHandle = 8,
    bindingModuleObject = 12,
    bindingReserved16 = 16,
    bindingDispatcher = 20,
    bindingProcessing = 24,
    bindingEvent = 28,
    bindingReserved32 = 32,
    bindingSize = 48,
    pinVariable = 0,
    pinDirection = 4,
    pinDataType = 8,
    pinName = 12,
    pinDefault = 16,
    pinChoiceList = 20,
    pinFlags = 24,
    pinReserved = 28,
};

using Address = uint32_t;

inline Address addressOf(const void* pointer) { return static_cast<Address>(reinterpret_cast<uintptr_t>(pointer)); }
template <class T = void>
T* pointerTo(Address address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

inline uint32_t wordAt(Address base, size_t offset) {
    uint32_t word;
    std::memcpy(&word, pointerTo<const unsigned char>(base) + offset, sizeof word);
    return word;
}

inline std::string textAt(Address address) { return address ? std::string(pointerTo<const char>(address)) : "(null)"; }

inline uint32_t floatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A host-owned record: bytes, prefilled so that every byte the library leaves
// alone can be told from one it wrote.
template <size_t Size>
struct Record {
    alignas(4) unsigned char bytes[Size];

    explicit Record(unsigned char fill = 0xA5) { std::memset(bytes, fill, Size); }
    Address address() const { return addressOf(bytes); }
    uint32_t word(size_t offset) const { return wordAt(address(), offset); }
    void setWord(size_t offset, uint32_t word) { std::memcpy(bytes + offset, &word, sizeof word); }
    std::string text(size_t offset) const { return textAt(word(offset)); }
};

constexpr uint32_t filledWord = 0xA5A5A5A5u;

// How every call into the library is made: all arguments as 32-bit words
// (a float as its bits), the answer from eax. Direct calls use the compiler's
// own call sequence; with a stack offset, the thunk places esp.
class CallPath {
public:
    static CallPath direct() { return CallPath(-1); }
    static CallPath withStackOffset(int offset) { return CallPath(offset); }

    uint32_t cdeclCall(Address target, std::initializer_list<uint32_t> args) const {
        const std::vector<uint32_t> words(args);
        if (offset_ >= 0)
            return e2eCallWithStackOffset(target, static_cast<uint32_t>(offset_), words.data(),
                                          static_cast<uint32_t>(words.size()));
        using W = uint32_t;
        using Call1 = W(__cdecl*)(W);
        using Call2 = W(__cdecl*)(W, W);
        using Call4 = W(__cdecl*)(W, W, W, W);
        using Call6 = W(__cdecl*)(W, W, W, W, W, W);
        const W* w = words.data();
        switch (words.size()) {
        case 1: return reinterpret_cast<Call1>(pointerTo(target))(w[0]);
        case 2: return reinterpret_cast<Call2>(pointerTo(target))(w[0], w[1]);
        case 4: return reinterpret_cast<Call4>(pointerTo(target))(w[0], w[1], w[2], w[3]);
        case 6: return reinterpret_cast<Call6>(pointerTo(target))(w[0], w[1], w[2], w[3], w[4], w[5]);
        default: return 0xDEADBEEF;  // no entry of the contract takes another count
        }
    }

    // The system's entry routine convention: the callee removes its arguments.
    uint32_t stdcall3(Address target, uint32_t a, uint32_t b, uint32_t c) const {
        if (offset_ >= 0) {
            const uint32_t words[] = {a, b, c};
            return e2eCallWithStackOffset(target, static_cast<uint32_t>(offset_), words, 3);
        }
        using Entry = uint32_t(WINAPI*)(uint32_t, uint32_t, uint32_t);
        return reinterpret_cast<Entry>(pointerTo(target))(a, b, c);
    }

    int offset() const { return offset_; }

private:
    explicit CallPath(int offset) : offset_(offset) {}
    int offset_;
};

// One request as the library made it, with the binding record's processing
// entry as it stood at that moment.
struct Request {
    Address binding;
    int32_t code;
    int32_t index;
    int32_t value;
    uint32_t pointer;
    uint32_t floatBits;
    Address processingEntryThen;
};

struct Sent {
    int32_t pin;
    uint32_t word;
    uint32_t clock;
    friend bool operator==(const Sent& a, const Sent& b) {
        return a.pin == b.pin && a.word == b.word && a.clock == b.clock;
    }
};

// Records every request and answers the few that need an answer. It finds
// itself through the binding record's host handle, like a real host.
class Host {
public:
    std::vector<Request> requests;
    int32_t pinCount = 5;
    uint32_t clock = 0;

    Host() { requests.reserve(256); }

    static int32_t __cdecl callback(uint32_t binding, int32_t code, int32_t index, int32_t value, uint32_t pointer,
                                    uint32_t floatBits) {
        Host* host = pointerTo<Host>(wordAt(binding, bindingHostHandle));
        host->requests.push_back({binding, code, index, value, pointer, floatBits, wordAt(binding, bindingProcessing)});
        switch (code) {
        case requestGetPinCount: return host->pinCount;
        case requestGetClock: return static_cast<int32_t>(host->clock);
        default: return 0;
        }
    }
    static Address callbackAddress() { return addressOf(reinterpret_cast<const void*>(&Host::callback)); }

    uint32_t handle() const { return addressOf(this); }

    std::vector<int32_t> codes() const {
        std::vector<int32_t> result;
        for (const Request& request : requests) result.push_back(request.code);
        return result;
    }
    std::vector<Sent> sent() const {
        std::vector<Sent> result;
        for (const Request& request : requests)
            if (request.code == requestSendMidi)
                result.push_back({request.index, uint32_t(request.value), request.pointer});
        return result;
    }
};

// A request that carries nothing beyond its code.
inline bool carriesOnlyItsCode(const Request& request) {
    return request.index == 0 && request.value == 0 && request.pointer == 0 && request.floatBits == 0;
}

// One module instance, reached only through its binding record.
class Instance {
public:
    Instance(Address binding, CallPath path) : binding_(binding), path_(path) {}

    Address binding() const { return binding_; }
    Address object() const { return wordAt(binding_, bindingModuleObject); }

    int32_t dispatch(int32_t code, int32_t index = 0, int32_t value = 0, uint32_t pointer = 0,
                     float floatValue = 0.0f) const {
        return int32_t(path_.cdeclCall(
            wordAt(binding_, bindingDispatcher),
            {binding_, uint32_t(code), uint32_t(index), uint32_t(value), pointer, e2e::floatBits(floatValue)}));
    }
    int32_t describePin(int32_t index, Record<32>& record) const {
        return dispatch(codeGetPinProperties, index, 0, record.address());
    }
    // The address the pin's description gives for its variable.
    Address variableOf(int32_t pin) const {
        Record<32> record(0);
        describePin(pin, record);
        return record.word(pinVariable);
    }
    int32_t open() const { return dispatch(codeOpen); }
    int32_t close() const { return dispatch(codeClose); }

    void process() const { path_.cdeclCall(wordAt(binding_, bindingProcessing), {object()}); }

    void event(const Record<20>& record) const {
        path_.cdeclCall(wordAt(binding_, bindingEvent), {object(), record.address()});
    }
    void midi(uint32_t clock, uint32_t word, uint32_t secondValue = 0) const {
        Record<20> record;
        record.setWord(0, clock);
        record.setWord(4, eventMidiType);
        record.setWord(8, word);
        record.setWord(12, secondValue);
        event(record);
    }
    void pinStatus(int32_t pin, int32_t status = 0) const {
        Record<20> record;
        record.setWord(4, eventPinStatusType);
        record.setWord(8, uint32_t(status));
        record.setWord(16, uint32_t(pin));
        event(record);
    }

    // What a host does when the user picks a setting: write the 16-bit value
    // into the pin's variable, then announce the change.
    void writeSetting(int32_t pin, int16_t value) const {
        std::memcpy(pointerTo(variableOf(pin)), &value, sizeof value);
    }
    void changeSetting(int32_t pin, int16_t value, int32_t status = 0) const {
        writeSetting(pin, value);
        pinStatus(pin, status);
    }
    void writeSettings(int16_t channel, int16_t programIn, int16_t programOut) const {
        writeSetting(2, channel);
        writeSetting(3, programIn);
        writeSetting(4, programOut);
    }

private:
    Address binding_;
    CallPath path_;
};

// The library file beside this program, loaded through the Windows loader.
class Library {
public:
    explicit Library(CallPath path = CallPath::direct()) : path_(path) { load(); }
    ~Library() {
        if (module_) FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    static std::string path() {
        char buffer[MAX_PATH];
        const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
        std::string result(buffer, length);
        return result.substr(0, result.find_last_of("\\/") + 1) + "tavrel.sem";
    }

    bool loaded() const { return module_ != nullptr; }
    HMODULE handle() const { return module_; }

    // True when the loader unloaded it (its entry routine answered detach).
    bool unload() {
        const BOOL freed = FreeLibrary(module_);
        module_ = nullptr;
        return freed != 0;
    }
    bool reload() {
        load();
        return loaded();
    }

    Address byName(const char* name) const {
        return addressOf(reinterpret_cast<const void*>(GetProcAddress(module_, name)));
    }
    Address byOrdinal(WORD ordinal) const {
        return addressOf(reinterpret_cast<const void*>(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal))));
    }

    Address base() const { return addressOf(module_); }
    // From the PE header the loader mapped: the image's extent and entry routine.
    uint32_t imageSize() const { return wordAt(base(), optionalHeader() + 56); }
    Address entryRoutine() const { return base() + wordAt(base(), optionalHeader() + 16); }
    bool containsCode(Address address) const { return address >= base() && address < base() + imageSize(); }

    int32_t getModuleProperties(int32_t index, Record<28>& record) const {
        return int32_t(path_.cdeclCall(byName("getModuleProperties"), {uint32_t(index), record.address()}));
    }
    Address makeModule(int32_t index, int32_t kind, Address callback, uint32_t handle) const {
        return path_.cdeclCall(byName("makeModule"), {uint32_t(index), uint32_t(kind), callback, handle});
    }
    // A new instance bound to host, or an instance with a null binding when refused.
    Instance make(Host& host) const {
        return Instance(makeModule(0, 1, Host::callbackAddress(), host.handle()), path_);
    }
    const CallPath& callPath() const { return path_; }

private:
    void load() { module_ = LoadLibraryA(path().c_str()); }
    size_t optionalHeader() const { return wordAt(base(), 0x3C) + 24; }

    CallPath path_;
    HMODULE module_ = nullptr;
};

}  // namespace e2e
