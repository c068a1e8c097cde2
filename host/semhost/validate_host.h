// The validator's side of the contract: a host that records every request a
// module makes and answers from a few settings, plus the calls a host makes
// into a module. Nothing here trusts the module: a request is attributed only
// when it names a binding record that makeModule handed out and that is not
// closed yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/module_abi.h"

namespace semhost::validate {

struct Request {
    int32_t code;
    int32_t index;
    int32_t value;
    intptr_t pointer;
    float floatValue;
};

struct Sent {
    int32_t pin;
    uint32_t clock;
    uint32_t word;
};

class RecordingHost {
public:
    RecordingHost() = default;
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    // Answers.
    int32_t pinCount = 0;
    // Every getClock answer is a clock not given before, so a send can be
    // traced to the request it took its clock from.
    uint32_t nextClock = 0x10000;

    std::vector<Request> requests;
    std::vector<uint32_t> clocksGiven;

    // The word answered to getPinHostValue for a pin.
    static int32_t hostValueOf(int32_t index) { return 0x48560000 + index; }

    // makeModule bound to this host; null when the module refused.
    ModuleBinding* make(MakeModuleFunction makeModule, int32_t index = 0, int32_t kind = moduleKindInstance);
    // Closes through the dispatcher and forgets the binding; answers close's answer.
    int32_t close(ModuleBinding* binding);

    std::vector<Sent> sends() const;
    std::vector<int32_t> codes() const;
    void clear() {
        requests.clear();
        clocksGiven.clear();
    }

    static int32_t MODULE_CDECL callback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                         intptr_t pointer, float floatValue);

private:
    int32_t answer(const Request& request);
};

// Requests that named no live binding of ours, or came while makeModule ran.
// Every check fails on the first of them.
const std::vector<std::string>& strayRequests();

// The calls a host makes through a binding record.
int32_t dispatch(ModuleBinding* binding, int32_t code, int32_t index = 0, int32_t value = 0, intptr_t pointer = 0,
                 float floatValue = 0.0f);
void deliver(ModuleBinding* binding, int32_t type, int32_t value, intptr_t pointer = 0, uint32_t clock = 0,
             int32_t secondValue = 0);
void deliverMidi(ModuleBinding* binding, uint32_t clock, uint32_t word, int32_t secondValue = 0);
void deliverPinStatus(ModuleBinding* binding, int32_t pin, int32_t status);
void process(ModuleBinding* binding);

// The text at address, when a NUL ends it within limit bytes.
bool readText(const char* address, std::string& text, size_t limit = 4096);

std::string hex(uint32_t word);

}  // namespace semhost::validate
