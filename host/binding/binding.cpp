#include "host/binding/binding.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/text/escaping.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace semhost {

namespace {

// A read never crosses a boundary of this size, so that one unreadable page
// after a text does not hide the text before it.
constexpr std::size_t readPiece = 4096;

#ifndef _WIN32
// Where the kernel refuses process_vm_readv (some sandboxes do), a pipe does
// the same: write() fails with EFAULT where a plain read would fault.
bool readThroughPipe(const void* address, void* out, std::size_t size) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < size;) {
        const std::size_t piece = std::min(size - done, readPiece);
        const ssize_t written = write(ends[1], static_cast<const char*>(address) + done, piece);
        ok = written > 0 && read(ends[0], static_cast<char*>(out) + done, std::size_t(written)) == written;
        done += ok ? std::size_t(written) : 0;
    }
    close(ends[0]);
    close(ends[1]);
    return ok;
}
#endif

std::string sizeText(std::size_t bytes) {
    return bytes >= 65536 && bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB"
                                               : std::to_string(bytes) + " bytes";
}

// The records whose requests count, and what did not count. A stray request
// can come on a real-time thread (semhost live's process callback), so its
// path reads the live records and keeps what it found without a lock or an
// allocation: the records are slots of atomics, written under the lock by
// make and close alone, and a stray is a fixed record, made text only when
// someone asks.
std::mutex registryLock;  // make and close, against each other
constexpr std::size_t liveCapacity = 16384;
std::atomic<Instance*> liveInstances[liveCapacity];
std::atomic<const ModuleBinding*> liveBindings[liveCapacity];
std::atomic<std::size_t> liveEnd{0};  // no live slot at or past it

enum class StrayKind : int32_t { whileMaking, unknownBinding, handleChanged };
struct Stray {
    std::atomic<bool> ready{false};
    StrayKind kind;
    int32_t code, index, value;
    const void* binding;
};
constexpr std::size_t strayCapacity = 1024;
Stray strays[strayCapacity];
std::atomic<std::size_t> strayCount{0};

void addStray(const Request& request, StrayKind kind) noexcept {
    const std::size_t at = strayCount.fetch_add(1, std::memory_order_relaxed);
    if (at >= strayCapacity) return;  // counted, not kept
    Stray& stray = strays[at];
    stray.kind = kind;
    stray.code = request.code;
    stray.index = request.index;
    stray.value = request.value;
    stray.binding = request.binding;
    stray.ready.store(true, std::memory_order_release);
}

std::string strayText(const Stray& stray) {
    std::string text = "request " + std::to_string(stray.code) + " (index " + std::to_string(stray.index) + ", value " +
                       hexWord(uint32_t(stray.value)) + ") ";
    switch (stray.kind) {
    case StrayKind::whileMaking: return text + "came while makeModule ran";
    case StrayKind::handleChanged: return text + "came from a binding whose hostHandle changed";
    case StrayKind::unknownBinding: break;
    }
    char address[32];
    std::snprintf(address, sizeof address, "%p", stray.binding);
    return text + "named binding " + address + ", not one that makeModule returned";
}

Instance* liveInstanceOf(const ModuleBinding* binding) noexcept {
    const std::size_t end = liveEnd.load(std::memory_order_acquire);
    for (std::size_t slot = 0; slot < end; ++slot)
        if (liveBindings[slot].load(std::memory_order_acquire) == binding)
            return liveInstances[slot].load(std::memory_order_relaxed);
    return nullptr;
}

void addLive(Instance* instance, const ModuleBinding* binding) {
    const std::lock_guard<std::mutex> hold(registryLock);
    const std::size_t end = liveEnd.load(std::memory_order_relaxed);
    std::size_t slot = 0;
    while (slot < end && liveBindings[slot].load(std::memory_order_relaxed)) ++slot;
    // Past the last slot a record still works; only another record's
    // request naming it is then taken for a stray.
    if (slot == liveCapacity) return;
    liveInstances[slot].store(instance, std::memory_order_relaxed);
    liveBindings[slot].store(binding, std::memory_order_release);
    if (slot == end) liveEnd.store(end + 1, std::memory_order_release);
}

void removeLive(const Instance* instance) {
    const std::lock_guard<std::mutex> hold(registryLock);
    const std::size_t end = liveEnd.load(std::memory_order_relaxed);
    for (std::size_t slot = 0; slot < end; ++slot)
        if (liveInstances[slot].load(std::memory_order_relaxed) == instance &&
            liveBindings[slot].load(std::memory_order_relaxed)) {
            liveBindings[slot].store(nullptr, std::memory_order_release);
            liveInstances[slot].store(nullptr, std::memory_order_relaxed);
        }
}

}  // namespace

// ---------------------------------------------------------------------------
// Module texts and memory

bool readModuleMemory(const void* address, void* out, std::size_t size) {
    if (size == 0) return true;
#ifdef _WIN32
    // Wine reads its own process past page protections; the protections are
    // asked first so that both systems refuse the same memory.
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const uintptr_t end = reinterpret_cast<uintptr_t>(address) + size;
    for (uintptr_t at = reinterpret_cast<uintptr_t>(address); at < end;) {
        MEMORY_BASIC_INFORMATION region;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0) return false;
        if (region.State != MEM_COMMIT || !(region.Protect & readable) || (region.Protect & PAGE_GUARD)) return false;
        at = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), address, out, size, &got) && got == size;
#else
    iovec local{out, size};
    iovec remote{const_cast<void*>(address), size};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return got == ssize_t(size);
    return readThroughPipe(address, out, size);
#endif
}

std::string ModuleText::problem() const {
    switch (status) {
    case Status::absent: return "is null";
    case Status::unreadable: return "cannot be read";
    case Status::unterminated: return "has no NUL within " + sizeText(limit);
    case Status::read: break;
    }
    return {};
}

ModuleText readModuleText(const void* address, std::size_t limit) {
    ModuleText text;
    text.limit = limit;
    if (!address) return text;
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    char piece[readPiece];
    for (std::size_t done = 0; done < limit;) {
        const uintptr_t at = start + done;
        const std::size_t size = std::min(limit - done, readPiece - at % readPiece);
        if (!readModuleMemory(reinterpret_cast<const void*>(at), piece, size)) {
            text.status = ModuleText::Status::unreadable;
            text.bytes.clear();
            return text;
        }
        if (const void* nul = std::memchr(piece, 0, size)) {
            text.bytes.append(piece, static_cast<std::size_t>(static_cast<const char*>(nul) - piece));
            text.status = ModuleText::Status::read;
            return text;
        }
        text.bytes.append(piece, size);
        done += size;
    }
    text.status = ModuleText::Status::unterminated;
    text.bytes.clear();
    return text;
}

// ---------------------------------------------------------------------------
// The library

Identity readIdentity(GetModulePropertiesFunction getModuleProperties) {
    // Room behind the record: the host may keep more there, and a module that
    // writes past it must not reach the host's stack.
    struct {
        ModuleProperties record;
        int32_t hostSpace[16];
    } buffer;
    std::memset(&buffer, 0, sizeof buffer);
    Identity identity;
    identity.answer = callModule(getModuleProperties, 0, &buffer.record);
    identity.interfaceVersion = buffer.record.interfaceVersion;
    if (identity.answer == 1) {
        identity.name = readModuleText(buffer.record.name);
        identity.identifier = readModuleText(buffer.record.identifier);
        identity.aboutText = readModuleText(buffer.record.aboutText);
    }
    return identity;
}

// ---------------------------------------------------------------------------
// Instances

int32_t Host::answer(const Request&) noexcept { return 0; }

std::atomic<CallWatcher*> watchedCalls{nullptr};

ModuleCaller moduleCaller = nullptr;

void watchCalls(CallWatcher* watcher) { watchedCalls = watcher; }

const Instance* Instance::beingCalled() { return Calling::current(); }

std::unique_ptr<Instance> Instance::make(MakeModuleFunction makeModule, Host& host, int32_t index, int32_t kind) {
    return create(host, [&](HostCallback callback, intptr_t hostHandle) {
        return callModule(makeModule, index, kind, callback, hostHandle);
    });
}

std::unique_ptr<Instance> Instance::create(Host& host, const Maker& maker) {
    std::unique_ptr<Instance> instance(new Instance(host));
    ModuleBinding* binding = nullptr;
    {
        const Calling making(instance.get(), "makeModule");
        binding = maker(&Instance::callback, instance->hostHandle());
    }
    if (!binding) return nullptr;
    instance->binding_ = binding;
    addLive(instance.get(), binding);
    return instance;
}

Instance::~Instance() { close(); }

// A request of the instance being called, through its own record, goes
// straight to its host; everything else is sorted out of line, jumped to
// with the arguments as they came, so that the common path saves no
// register.
int32_t MODULE_CDECL Instance::callback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                        intptr_t pointer, float floatValue) noexcept {
    Instance* const instance = Calling::current();
    if (!instance || !binding || instance->binding_ != binding || binding->hostHandle != instance->hostHandle())
        [[unlikely]]
        return strayCallback(binding, code, index, value, pointer, instance, floatValue);
    Host& host = instance->host_;
    if (code == requestSendMidi && host.takeMidi) return host.takeMidi(host, index, value, pointer);
    if (code == requestIdleNotice && !host.hearsIdleNotices) return 0;
    const Request request{binding, code, index, value, pointer, floatValue};
    return host.answer(request);
}

int32_t Instance::strayCallback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value, intptr_t pointer,
                                Instance* instance, float floatValue) noexcept {
    const Request request{binding, code, index, value, pointer, floatValue};
    if (instance && !instance->binding_) {
        addStray(request, StrayKind::whileMaking);
        return 0;
    }
    // Not the instance being called: a test calling a module directly, or a
    // module naming some other record. Only a live one counts.
    if (!instance || instance->binding_ != binding) instance = liveInstanceOf(binding);
    if (!instance) {
        addStray(request, StrayKind::unknownBinding);
        return 0;
    }
    // A live record can be read; one whose hostHandle changed is a fault of its own.
    if (binding->hostHandle != instance->hostHandle()) addStray(request, StrayKind::handleChanged);
    if (request.code == requestIdleNotice && !instance->host_.hearsIdleNotices) return 0;
    return instance->host_.answer(request);
}

std::string Instance::recordProblem() const {
    ModuleBinding record;
    if (!readModuleMemory(binding_, &record, sizeof record))
        return "makeModule returned an address that cannot be read";
    if (record.magic != moduleBindingMagic || !record.dispatcherEntry || !record.eventEntry)
        return "makeModule returned a record that is not a module binding";
    return {};
}

int32_t Instance::dispatch(int32_t code, int32_t index, int32_t value, intptr_t pointer, float floatValue) {
    const Calling calling(this, "dispatcher", code);
    return callModule(binding_->dispatcherEntry, binding_, code, index, value, pointer, floatValue);
}

int32_t Instance::describePin(int32_t index, PinProperties& record) {
    return dispatch(dispatchGetPinProperties, index, 0, reinterpret_cast<intptr_t>(&record));
}

std::vector<PinProperties> Instance::describePins() {
    std::vector<PinProperties> pins;
    for (int32_t index = 0; index <= pinLimit; ++index) {
        PinProperties record;
        std::memset(&record, 0, sizeof record);
        if (describePin(index, record) == 0) break;
        pins.push_back(record);
    }
    return pins;
}

void Instance::deliverMidi(uint32_t clock, uint32_t word, int32_t secondValue) {
    deliver(ModuleEvent{clock, eventMidi, static_cast<int32_t>(word), secondValue, 0});
}

void Instance::deliverPinStatus(int32_t pin, int32_t status) {
    deliver(ModuleEvent{0, eventPinStatus, status, 0, pin});
}

int32_t Instance::close() {
    if (!binding_) return 0;
    const int32_t answer = dispatch(dispatchClose);
    abandon();
    return answer;
}

void Instance::abandon() {
    removeLive(this);
    binding_ = nullptr;
}

std::vector<std::string> strayRequests() {
    const std::size_t count = strayCount.load(std::memory_order_relaxed);
    std::vector<std::string> texts;
    for (std::size_t at = 0; at < std::min(count, strayCapacity); ++at)
        if (strays[at].ready.load(std::memory_order_acquire)) texts.push_back(strayText(strays[at]));
    if (count > strayCapacity)
        texts.push_back(std::to_string(count - strayCapacity) + " more such request(s), not kept");
    return texts;
}

void forgetStrayRequests() {
    // Between checks, while nothing calls a module.
    const std::size_t kept = std::min(strayCount.load(std::memory_order_relaxed), strayCapacity);
    for (std::size_t at = 0; at < kept; ++at) strays[at].ready.store(false, std::memory_order_relaxed);
    strayCount.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// The recording host

int32_t RecordingHost::answer(const Request& request) noexcept {
    requests.push_back(request);
    if (script) return script(request);
    switch (request.code) {
    case requestGetPinCount: return pinCount;
    case requestGetClock: {
        const uint32_t given = clock;
        clocksGiven.push_back(given);
        clock += clockStep;
        return static_cast<int32_t>(given);
    }
    case requestGetPinHostValue: return pinHostValue ? pinHostValue(request.index) : hostValueOf(request.index);
    default: return 0;
    }
}

std::vector<int32_t> RecordingHost::codes() const {
    std::vector<int32_t> result;
    for (const Request& request : requests) result.push_back(request.code);
    return result;
}

std::vector<SentMidi> RecordingHost::sent() const {
    std::vector<SentMidi> result;
    for (const Request& request : requests)
        if (request.code == requestSendMidi)
            result.push_back(
                {request.index, static_cast<uint32_t>(request.pointer), static_cast<uint32_t>(request.value)});
    return result;
}

}  // namespace semhost
