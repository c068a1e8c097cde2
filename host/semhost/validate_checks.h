// The validator's checks: each a named function that exercises the library
// the way a host may and answers what it found wrong, or nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/module_abi.h"
#include "host/binding.h"

namespace semhost::validate {

// What a check works on. Each check gets a context of its own, in a process of
// its own, so a check may unload and reload the library.
struct Context {
    std::string path;
    std::unique_ptr<Library> library;
    GetModulePropertiesFunction getProperties = nullptr;
    MakeModuleFunction makeModule = nullptr;
    uint32_t seed = 0;

    // Loads (or loads again) the library and looks its exports up.
    bool load(std::string& error);
};

// What a check needs before it means anything; the runner skips it otherwise.
enum class Need {
    nothing,
    exports,
    ordinals,  // Windows exports by ordinal, and the exports
    midiPins,  // the exports, pin 0 a MIDI input and pin 1 a MIDI output
    tavrel,    // the exports and a module that identifies as "ORVEK Tavrel"
};

struct Check {
    const char* name;
    Need need;
    // What is wrong, or empty.
    std::string (*run)(Context&);
};

const std::vector<Check>& allChecks();

// Why a check with this need does not apply to the library, or empty.
std::string unmetNeed(Context& context, Need need);

}  // namespace semhost::validate
