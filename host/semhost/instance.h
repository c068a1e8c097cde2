// One module instance, held the way a host holds it: through its binding
// record, with requests answered by a HostSide.
#pragma once

#include <cstdint>

#include "framework/module_abi.h"
#include "host/module_loader.h"

namespace semhost {

// Answers the module's requests. Called from inside the host's own calls into
// the module, so an answer must not throw: module frames are on the stack.
class HostSide {
public:
    virtual ~HostSide() = default;
    virtual int32_t answer(int32_t code, int32_t index, int32_t value, intptr_t pointer) noexcept = 0;
};

// A HostSide that answers 0 to everything; enough for describing pins.
class QuietHost : public HostSide {
public:
    int32_t answer(int32_t, int32_t, int32_t, intptr_t) noexcept override { return 0; }
};

class Instance {
public:
    // Throws Failure naming the library when an export is missing or
    // makeModule refuses.
    Instance(const ModuleLibrary& library, HostSide& host);
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();  // closes, unless close() already did

    int32_t dispatch(int32_t code, int32_t index = 0, int32_t value = 0, intptr_t pointer = 0, float floatValue = 0.0f);
    void send(const ModuleEvent& event);
    // Calls whatever routine the binding record holds now: the module may
    // replace it at any time and announces it only afterwards.
    void process();
    int32_t close();

private:
    static int32_t MODULE_CDECL callback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                         intptr_t pointer, float floatValue);
    ModuleBinding* binding_ = nullptr;
};

}  // namespace semhost
