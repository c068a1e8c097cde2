/*
 * Plays the host for the measured modules. Before main, a static table fills mix with a repeatable
 * stream of MIDI words. OpenInstance then makes a module, has its pins described, opens it, writes
 * its settings and sends it the whole mix once, so that measuring starts from a used instance.
 * What the module sends comes back through hostCallback and is added to sentSum. A failed step
 * ends the process with status 2.
 */
#include "tests/bench/bench_host.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/binding/module_loader.h"
#include "tests/bench/baseline_module.h"

namespace bench {

uint32_t sentSum = 0;

namespace {

uint32_t hostClock = 0;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::exit(2);
}

// A fixed stream, the same on every run: mostly notes, then controllers and
// pitch bend, a few program changes (half of them program 6, which the
// settings map) and system real-time messages. The table is filled before
// main, so no measurement pays for it.
struct MixTable {
    MixCounts counts{};
    MixTable() {
        // A xorshift generator: the seed must not be zero, since zero would yield only zeros.
        uint32_t state = 0x2545F491u;
        for (uint32_t& word : mix) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const uint32_t channel = state & 0x0F;
            const uint32_t first = (state >> 8) & 0x7F;
            const uint32_t second = (state >> 16) & 0x7F;
            // The top byte has 256 values, so remainders 0 to 55 come up three times and 56 to 99
            // twice. Notes therefore take 56 * 3 + 6 * 2 = 180 of 256 values, about 70 percent
            // rather than 62.
            const uint32_t pick = (state >> 24) % 100;
            if (pick < 62) {
                word = ((pick & 1) ? 0x90u : 0x80u) + channel + (first << 8) + (second << 16);
                ++counts.notes;
            } else if (pick < 80) {
                word = 0xB0u + channel + (first << 8) + (second << 16);
                ++counts.controllers;
            } else if (pick < 89) {
                word = 0xE0u + channel + (first << 8) + (second << 16);
                ++counts.pitchBends;
            } else if (pick < 93) {
                // Bit 7 lies between the bits used for channel and first, so the choice shares no
                // bit with either.
                const bool matching = (state >> 7) & 1;
                word = 0xC0u + channel + ((matching ? uint32_t(programInSetting) : first) << 8);
                ++counts.programChanges;
                // A program drawn freely can also happen to be the mapped one, and it is remapped
                // just the same, so it counts as well.
                if (matching || first == uint32_t(programInSetting)) ++counts.matchingProgramChanges;
            } else if (pick < 95) {
                word = 0xD0u + channel + (first << 8);
                ++counts.pressure;
            } else {
                // Real-time messages are a status byte alone: 0xF8 is timing clock, 0xFE active
                // sensing.
                word = (pick & 1) ? 0xF8u : 0xFEu;
                ++counts.system;
            }
        }
    }
};

}  // namespace

uint32_t mix[mixLength];
// The constructor writes into mix, which has static storage and is zeroed before any constructor
// runs. Static initializers in other sources must not rely on mix or mixCounts, as their order
// against this one is not fixed.
static const MixTable mixTable;

MixCounts mixCounts() { return mixTable.counts; }

int32_t MODULE_CDECL hostCallback(ModuleBinding*, int32_t code, int32_t index, int32_t value, intptr_t pointer, float) {
    switch (code) {
    case requestSendMidi:
        // The sum is unsigned, so overflow simply wraps.
        sentSum += static_cast<uint32_t>(value) + static_cast<uint32_t>(pointer) + static_cast<uint32_t>(index);
        return 0;
    // The clock moves on by one per request, so successive resends carry different stamps.
    case requestGetClock: return static_cast<int32_t>(++hostClock);
    case requestGetPinCount: return 5;
    default: return 0;
    }
}

OpenInstance::OpenInstance(MakeModuleFunction make) : binding_(make(0, moduleKindInstance, &hostCallback, 0)) {
    if (!binding_) fail("makeModule answered null");
    PinProperties records[5] = {};
    // Description comes first because it delivers the variable addresses that the settings are
    // written through below.
    for (int32_t pin = 0; pin < 5; ++pin)
        if (binding_->dispatcherEntry(binding_, dispatchGetPinProperties, pin, 0,
                                      reinterpret_cast<intptr_t>(&records[pin]), 0.0f) != 1)
            fail("a pin has no description");
    binding_->dispatcherEntry(binding_, dispatchOpen, 0, 0, 0, 0.0f);
    const int16_t settings[] = {channelSetting, programInSetting, programOutSetting};
    // The value is written before its event is sent, so the module already finds the new setting
    // when it reacts. The pin index travels in the event's last member, and each of the three
    // events sets off a resend.
    for (int32_t pin = 2; pin < 5; ++pin) {
        if (!records[pin].variable) fail("a settings pin has no variable");
        *static_cast<int16_t*>(records[pin].variable) = settings[pin - 2];
        const ModuleEvent changed{0, eventPinStatus, 0, 0, pin};
        binding_->eventEntry(binding_->moduleObject, &changed);
    }
    for (uint32_t i = 0; i < mixLength; ++i) forwardStep(binding_, i);
}

OpenInstance::~OpenInstance() { binding_->dispatcherEntry(binding_, dispatchClose, 0, 0, 0, 0.0f); }

MakeModuleFunction loadLibraryMakeModule(const char** path) {
    static std::unique_ptr<semhost::Library> library;
    static std::string file;
    const char* chosen = std::getenv("TAVREL_MODULE");
    // A variable that is set but empty counts as unset. The string is static because *path points
    // into it; another call may invalidate that pointer.
    file = chosen && *chosen ? chosen : TAVREL_MODULE_PATH;
    std::string error;
    library = semhost::Library::load(file, error);
    if (!library) fail((file + ": " + error).c_str());
    const MakeModuleFunction make = library->makeModule();
    if (!make) fail("the library has no makeModule");
    if (path) *path = file.c_str();
    return make;
}

MakeModuleFunction leastPossibleMake() {
    // Being volatile, the pointer must be read at run time, so the compiler cannot assume its
    // target and inline the module into the loop.
    static MakeModuleFunction volatile make = &leastPossibleMakeModule;
    return make;
}

MakeModuleFunction sameJobMake() {
    static MakeModuleFunction volatile make = &sameJobMakeModule;
    return make;
}

void measuredModules(MeasuredModule (&modules)[measuredCount], const char** libraryPath) {
    // The order matters to the ratio table, which divides the figures of entry 0 by those of
    // entries 1 and 2, and the names become part of the benchmark names.
    modules[0] = {"tavrel", loadLibraryMakeModule(libraryPath)};
    modules[1] = {"least", leastPossibleMake()};
    modules[2] = {"samejob", sameJobMake()};
}

}  // namespace bench
