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

// The records whose requests count, and what did not count.
std::mutex registryLock;
std::vector<Instance*> liveInstances;
std::vector<std::string> strays;

void addStray(const Request& request, const std::string& why) noexcept {
    try {
        const std::lock_guard<std::mutex> hold(registryLock);
        strays.push_back("request " + std::to_string(request.code) + " (index " + std::to_string(request.index) +
                         ", value " + hexWord(uint32_t(request.value)) + ") " + why);
    } catch (...) {
        // Out of memory: the request is still refused.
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
    const std::lock_guard<std::mutex> hold(registryLock);
    liveInstances.push_back(instance.get());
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
        addStray(request, "came while makeModule ran");
        return 0;
    }
    if (!instance || instance->binding_ != binding) {
        // Not the instance being called: a test calling a module directly, or
        // a module naming some other record. Only a live one counts.
        const std::lock_guard<std::mutex> hold(registryLock);
        const auto found = std::find_if(liveInstances.begin(), liveInstances.end(),
                                        [binding](const Instance* live) { return live->binding_ == binding; });
        instance = found == liveInstances.end() ? nullptr : *found;
    }
    if (!instance) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(binding));
        addStray(request, std::string("named binding ") + address + ", not one that makeModule returned");
        return 0;
    }
    // A live record can be read; one whose hostHandle changed is a fault of its own.
    if (binding->hostHandle != instance->hostHandle())
        addStray(request, "came from a binding whose hostHandle changed");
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
    const std::lock_guard<std::mutex> hold(registryLock);
    liveInstances.erase(std::remove(liveInstances.begin(), liveInstances.end(), this), liveInstances.end());
    binding_ = nullptr;
}

std::vector<std::string> strayRequests() {
    const std::lock_guard<std::mutex> hold(registryLock);
    return strays;
}

void forgetStrayRequests() {
    const std::lock_guard<std::mutex> hold(registryLock);
    strays.clear();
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
