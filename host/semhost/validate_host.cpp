/*
 * Plays the host to a module under check and keeps a record of what the module asks.
 * RecordingHost::make lists each binding it gets as live, the module's requests arrive through the
 * static callback, and close takes the binding off the list again. A request that no live binding
 * accounts for goes to the stray list and is answered 0, while an attributed one is stored in its
 * host before it is answered. The free functions make the calls in the other direction, through
 * the entry pointers of the binding record.
 */
#include "host/semhost/validate_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace semhost::validate {

namespace {

struct LiveBinding {
    ModuleBinding* binding;
    RecordingHost* host;
};

// Each check runs in a process of its own, so plain globals are enough.
std::vector<LiveBinding> liveBindings;
std::vector<std::string> strays;
bool insideMakeModule = false;

LiveBinding* findLive(ModuleBinding* binding) {
    for (LiveBinding& live : liveBindings)
        if (live.binding == binding) return &live;
    return nullptr;
}

std::string describeRequest(int32_t code, int32_t index, int32_t value) {
    return "request " + std::to_string(code) + " (index " + std::to_string(index) + ", value " + hex(uint32_t(value)) +
           ")";
}

}  // namespace

const std::vector<std::string>& strayRequests() { return strays; }

ModuleBinding* RecordingHost::make(MakeModuleFunction makeModule, int32_t index, int32_t kind) {
    // A request that arrives during this call cannot be attributed, since makeModule has not
    // returned its binding yet; the flag lets callback tell that case apart.
    insideMakeModule = true;
    ModuleBinding* binding = makeModule(index, kind, &RecordingHost::callback, reinterpret_cast<intptr_t>(this));
    insideMakeModule = false;
    if (binding) liveBindings.push_back({binding, this});
    return binding;
}

int32_t RecordingHost::close(ModuleBinding* binding) {
    // The binding stays listed until the dispatcher returns, so requests the module makes while
    // closing are still attributed. Erasing it first would turn them into strays.
    const int32_t answer = dispatch(binding, dispatchClose);
    liveBindings.erase(std::remove_if(liveBindings.begin(), liveBindings.end(),
                                      [binding](const LiveBinding& live) { return live.binding == binding; }),
                       liveBindings.end());
    return answer;
}

int32_t MODULE_CDECL RecordingHost::callback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                             intptr_t pointer, float floatValue) {
    if (insideMakeModule) {
        strays.push_back(describeRequest(code, index, value) + " came while makeModule ran");
        return 0;
    }
    // Found by comparing addresses alone, so the record is not read before it is known to be live.
    LiveBinding* live = findLive(binding);
    if (!live) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(binding));
        strays.push_back(describeRequest(code, index, value) + " named binding " + address +
                         ", not one that makeModule returned");
        return 0;
    }
    // The host finds itself through the record, as a real host does; a record
    // whose hostHandle changed is a fault of its own.
    auto* host = reinterpret_cast<RecordingHost*>(binding->hostHandle);
    if (host != live->host) {
        strays.push_back(describeRequest(code, index, value) + " came from a binding whose hostHandle changed");
        // The request still counts, for the host that make registered with the binding.
        host = live->host;
    }
    host->requests.push_back({code, index, value, pointer, floatValue});
    return host->answer(host->requests.back());
}

int32_t RecordingHost::answer(const Request& request) {
    switch (request.code) {
    case requestGetPinCount: return pinCount;
    // From the default setting the answers run 0x10000, 0x10001 and so on, each also kept in
    // clocksGiven.
    case requestGetClock: clocksGiven.push_back(nextClock); return static_cast<int32_t>(nextClock++);
    case requestGetPinHostValue: return hostValueOf(request.index);
    default: return 0;
    }
}

// A send request carries its clock in the pointer argument and its MIDI word in value.
std::vector<Sent> RecordingHost::sends() const {
    std::vector<Sent> result;
    for (const Request& request : requests)
        if (request.code == requestSendMidi)
            result.push_back(
                {request.index, static_cast<uint32_t>(request.pointer), static_cast<uint32_t>(request.value)});
    return result;
}

std::vector<int32_t> RecordingHost::codes() const {
    std::vector<int32_t> result;
    for (const Request& request : requests) result.push_back(request.code);
    return result;
}

int32_t dispatch(ModuleBinding* binding, int32_t code, int32_t index, int32_t value, intptr_t pointer,
                 float floatValue) {
    return binding->dispatcherEntry(binding, code, index, value, pointer, floatValue);
}

// The event lives in this stack frame, so its address is good only until eventEntry returns.
void deliver(ModuleBinding* binding, int32_t type, int32_t value, intptr_t pointer, uint32_t clock,
             int32_t secondValue) {
    const ModuleEvent event{clock, type, value, secondValue, pointer};
    binding->eventEntry(binding->moduleObject, &event);
}

void deliverMidi(ModuleBinding* binding, uint32_t clock, uint32_t word, int32_t secondValue) {
    deliver(binding, eventMidi, static_cast<int32_t>(word), 0, clock, secondValue);
}

// The pin's index travels in the event's pointer field, the status in its value.
void deliverPinStatus(ModuleBinding* binding, int32_t pin, int32_t status) {
    deliver(binding, eventPinStatus, status, pin);
}

void process(ModuleBinding* binding) { binding->processingEntry(binding->moduleObject); }

// With a limit of 4, "abc" passes because its NUL is the fourth byte, and "abcd" fails, leaving
// text as it was.
bool readText(const char* address, std::string& text, size_t limit) {
    if (!address) return false;
    const void* end = std::memchr(address, 0, limit);
    if (!end) return false;
    text.assign(address, static_cast<const char*>(end));
    return true;
}

std::string hex(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

}  // namespace semhost::validate
