// The host side of the benchmarks: a request routine that does the least work
// the compiler cannot drop, a fixed stream of MIDI as a keyboard and a
// sequencer send it, and one step of each measured workload, made the way a
// host makes it: through the export, then the record's entries.
#pragma once

#include <cstdint>

#include "framework/module_abi.h"

namespace bench {

// Every sent word, clock and pin is added here, so no send can be dropped.
// 32 bits wide: on the 32-bit target a wider sum would cost the host more
// than it costs the module to send.
extern uint32_t sentSum;

int32_t MODULE_CDECL hostCallback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value, intptr_t pointer,
                                  float floatValue);

constexpr uint32_t mixLength = 256;  // a power of two: the step masks its counter
extern uint32_t mix[mixLength];
// Counts of the kinds in mix, for the report.
struct MixCounts {
    uint32_t notes, controllers, pitchBends, programChanges, matchingProgramChanges, pressure, system;
};
MixCounts mixCounts();

// The settings every instance is opened with: any channel, program 6 becomes
// program 10 (wire numbers 5 and 9).
constexpr int16_t channelSetting = -1;
constexpr int16_t programInSetting = 5;
constexpr int16_t programOutSetting = 9;

// An instance made, described, opened and set as a host does it, with every
// channel's program recorded by one pass over the mix; closed on destruction.
// Aborts with a message when the library does not play along.
class OpenInstance {
public:
    explicit OpenInstance(MakeModuleFunction make);
    ~OpenInstance();
    OpenInstance(const OpenInstance&) = delete;
    OpenInstance& operator=(const OpenInstance&) = delete;
    ModuleBinding* binding() const { return binding_; }

private:
    ModuleBinding* binding_;
};

// One MIDI message of the mix, chosen and stamped by the counter.
inline void forwardStep(ModuleBinding* binding, uint32_t counter) {
    const ModuleEvent event{counter, eventMidi, static_cast<int32_t>(mix[counter & (mixLength - 1)]), 0, 0};
    binding->eventEntry(binding->moduleObject, &event);
}

// A status change of "Program In": one clock request and sixteen sends.
inline void resendStep(ModuleBinding* binding) {
    const ModuleEvent event{0, eventPinStatus, 0, 0, 3};
    binding->eventEntry(binding->moduleObject, &event);
}

// The description of one of the five pins into the host's record.
inline void pinPropertiesStep(ModuleBinding* binding, int32_t pin, PinProperties* record) {
    binding->dispatcherEntry(binding, dispatchGetPinProperties, pin, 0, reinterpret_cast<intptr_t>(record), 0.0f);
}

inline void processStep(ModuleBinding* binding) { binding->processingEntry(binding->moduleObject); }

// makeModule, open, close.
inline void lifeStep(MakeModuleFunction make) {
    ModuleBinding* binding = make(0, moduleKindInstance, &hostCallback, 0);
    binding->dispatcherEntry(binding, dispatchOpen, 0, 0, 0, 0.0f);
    binding->dispatcherEntry(binding, dispatchClose, 0, 0, 0, 0.0f);
}

// The library under test, loaded from the build (or from TAVREL_MODULE) as a
// host loads it; aborts with a message when it cannot be loaded. The library
// stays loaded until the program ends.
MakeModuleFunction loadLibraryMakeModule(const char** path);

// The baseline's makeModule, through a pointer the compiler cannot see into.
MakeModuleFunction baselineMake();

}  // namespace bench
