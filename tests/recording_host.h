// A host that records every request a module makes, with all six arguments,
// and answers from a script. It finds itself through the binding record's
// hostHandle, so any number of hosts and modules can live side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "framework/module_abi.h"

struct HostRequestRecord {
    ModuleBinding* binding;
    int32_t code;
    int32_t index;
    int32_t value;
    intptr_t pointer;
    float floatValue;
};

// A request that carries nothing but its code.
inline bool carriesOnlyItsCode(const HostRequestRecord& request) {
    return request.index == 0 && request.value == 0 && request.pointer == 0 && request.floatValue == 0.0f;
}

struct SentMidi {
    uint32_t clock;
    uint32_t word;
    friend bool operator==(const SentMidi& a, const SentMidi& b) { return a.clock == b.clock && a.word == b.word; }
};

class RecordingHost {
public:
    std::vector<HostRequestRecord> requests;

    // Answers of the default script.
    int32_t pinCount = 5;
    uint32_t clock = 0;
    std::function<int32_t(int32_t index)> pinHostValue = [](int32_t index) { return 1000 + index; };
    // When set, answers every request instead of the default script.
    std::function<int32_t(const HostRequestRecord&)> script;

    static int32_t MODULE_CDECL callback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                         intptr_t pointer, float floatValue) {
        auto* host = reinterpret_cast<RecordingHost*>(binding->hostHandle);
        host->requests.push_back({binding, code, index, value, pointer, floatValue});
        return host->answer(host->requests.back());
    }

    intptr_t handle() { return reinterpret_cast<intptr_t>(this); }

    // A new instance of the library's module bound to this host.
    ModuleBinding* make() { return makeModule(0, moduleKindInstance, &RecordingHost::callback, handle()); }

    std::vector<int32_t> codes() const {
        std::vector<int32_t> result;
        for (const auto& request : requests) result.push_back(request.code);
        return result;
    }

    std::vector<SentMidi> sent(int32_t pin = 1) const {
        std::vector<SentMidi> result;
        for (const auto& request : requests)
            if (request.code == requestSendMidi && request.index == pin)
                result.push_back({static_cast<uint32_t>(request.pointer), static_cast<uint32_t>(request.value)});
        return result;
    }

private:
    int32_t answer(const HostRequestRecord& request) {
        if (script) return script(request);
        switch (request.code) {
        case requestGetPinCount: return pinCount;
        case requestGetClock: return static_cast<int32_t>(clock);
        case requestGetPinHostValue: return pinHostValue(request.index);
        default: return 0;
        }
    }
};

// Calls through the binding record as a host does.
inline int32_t dispatchTo(ModuleBinding* binding, int32_t code, int32_t index = 0, int32_t value = 0,
                          intptr_t pointer = 0, float floatValue = 0.0f) {
    return binding->dispatcherEntry(binding, code, index, value, pointer, floatValue);
}

inline void sendEvent(ModuleBinding* binding, int32_t type, int32_t value, intptr_t pointer = 0, uint32_t clock = 0,
                      int32_t secondValue = 0) {
    const ModuleEvent event{clock, type, value, secondValue, pointer};
    binding->eventEntry(binding->moduleObject, &event);
}

inline void sendMidiEvent(ModuleBinding* binding, uint32_t clock, uint32_t word, int32_t secondValue = 0) {
    sendEvent(binding, eventMidi, static_cast<int32_t>(word), 0, clock, secondValue);
}

inline void sendPinStatus(ModuleBinding* binding, int32_t pin, int32_t status = 0) {
    sendEvent(binding, eventPinStatus, status, pin);
}

inline void process(ModuleBinding* binding) { binding->processingEntry(binding->moduleObject); }

// A program change word: status 0xC0 + channel, program in the first data byte.
constexpr uint32_t programChange(uint32_t channel, uint32_t program) { return 0xC0u + channel + (program << 8); }
