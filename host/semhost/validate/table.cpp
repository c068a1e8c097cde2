// The table of checks, in the order they run, and what each needs.
#include "host/semhost/validate/checks.h"

#include <algorithm>
#include <cctype>

#include "host/semhost/validate/support.h"

namespace semhost::validate {

// On false, library is null. unmetNeed dereferences it for needs other than unloaded and nothing,
// so a check with such a need has to wait for a successful load.
bool Context::load(std::string& error) {
    library = Library::load(path, error);
    return library != nullptr;
}

// Built at the first call and kept until the program ends, so the reference stays good. The order
// matters beyond the run itself: validateModule takes the gating checks from the front and stops
// at the first entry without a fifth value, so a new gating check belongs before the ungated ones.
// The names serve for more than display: --only and --skip match them, repeatCommand puts them in
// double quotes, and savedMessagesName makes file names of them.
const std::vector<Check>& allChecks() {
    static const std::vector<Check> checks = {
        {"library loads", "the library loads in a process of its own without crashing or hanging", Need::unloaded,
         libraryLoads, "the library did not load safely"},
        {"exports by name", "getModuleProperties and makeModule are exported by name, and nothing else is",
         Need::nothing, exportsByName},
        {"exports by ordinal", "ordinals 1 and 2 are getModuleProperties and makeModule", Need::ordinals,
         exportsByOrdinal},
        {"properties of index 0",
         "index 0 answers 1 with version 2070 and three readable texts, the same each time, leaving the host's words",
         Need::exports, propertiesOfIndexZero},
        {"properties of other indexes", "any other index answers 0 and writes the interface version only",
         Need::exports, propertiesOfOtherIndexes},
        {"refused creations", "makeModule refuses other indexes and kinds without asking the host", Need::exports,
         refusedCreations},
        {"binding record",
         "a new record holds its words and entries, asks nothing, runs the empty routine until open, and close "
         "answers 1",
         Need::exports, bindingRecord},
        {"creation without a host callback", "an instance made without a callback opens, runs and closes",
         Need::exports, creationWithoutCallback},
        {"pin descriptions",
         "each index answers 0 or 1, the same twice, with a name, a direction and a list that parses; others write "
         "nothing",
         Need::exports, pinDescriptions},
        {"pin descriptions across instances",
         "instances describe the same pins, each with variables of its own, no two of which overlap (by the bytes a "
         "host "
         "writes for each data type)",
         Need::exports, descriptionsAcrossInstances},
        {"first use from threads",
         "on each of 50 fresh loads 8 threads, released together at a barrier and staggered from load to load, make "
         "their first instances and describe the pins, and each reads what one thread alone read",
         Need::exports, firstUseFromThreads},
        {"open with several pin counts",
         "with 0, 1, 2, the described and 3 more pins held, open asks getPinCount first, then only host values below "
         "the count and one routine change at most, announced once the record holds the new entry",
         Need::exports, openWithPinCounts},
        {"dispatcher codes", "known codes answer as the contract says and ask nothing; unknown ones answer 0",
         Need::exports, dispatcherCodes},
        {"unknown event types", "events of unknown types ask the host nothing", Need::exports, unknownEventTypes},
        {"MIDI events",
         "what 3000 messages send, and 100 more with 3 pins more held than described, goes to an output pin the host "
         "holds, at the event's clock or one the host gave, from inside the call, with bits 24 to 31 zero",
         Need::midiPins, midiEvents},
        {"run-routine events", "a run-routine event runs its routine once, on moduleObject, inside the call",
         Need::exports, runRoutineEvents},
        {"pin status events",
         "a status event for each pin the host holds, automatic duplicates of the last included, asks only the clock "
         "and sends at a clock the host gave to a pin it holds",
         Need::exports, pinStatusEvents},
        {"real-time safety",
         "after 16 calls to settle, 3000 MIDI events and 3000 processing calls allocate nothing, wait for nothing "
         "and open no file, as the module's own imports show",
         Need::exports, realTimeSafety},
        {"calls leave what they found",
         "every call, in this life and in every check, made with the stack at each alignment the platform allows in "
         "turn (0, 4, 8 and 12 modulo 16 on 32-bit Windows), leaves the stack pointer, the callee-saved registers, the "
         "control bits of the x87 control word and MXCSR and the direction flag as it found them and the x87 stack "
         "empty; every request comes inside a call with its zero words zero; no thread of the module's runs once every "
         "instance is closed",
         Need::exports, watchedLife},
        {"64 instances at once",
         "64 open instances with settings of their own keep their records apart, each sends what it sends alone with "
         "its settings, and they close in any order",
         Need::exports, manyInstances},
        {"1000 open/close cycles", "1000 lives in a row: make, open, run, a message, close", Need::exports,
         openCloseCycles},
        {"memory across lives",
         "300 lives and 2000 refused creations keep at most 32 bytes each (and, on Windows, no handles)", Need::exports,
         memoryAcrossLives},
        {"heap at close",
         "50 lives leave the heap sound: nothing freed twice or written past its block, as the heap's own checks see",
         Need::exports, heapAtClose},
        {"library unloads", "after a life the library unloads without a fault, under a handler of validate's own",
         Need::exports, libraryUnloads},
        {"library reloads", "after each of five reloads the identity, a new record and open are as before",
         Need::exports, libraryReloads},
    };
    return checks;
}

// "1000 open/close cycles" with seed 7 becomes "1000-open-close-cycles-seed-7.mid". The slash has
// to go, since it would be read as a folder. The same check and seed give the same name again,
// while another seed gives another.
std::string savedMessagesName(const std::string& check, uint32_t seed) {
    std::string name;
    // Each character gives exactly one, and runs of dashes are not merged, so names that differ
    // just in case or punctuation would share a file. The cast matters because isalnum is
    // undefined for a negative char.
    for (char c : check) name += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '-';
    return name + "-seed-" + std::to_string(seed) + ".mid";
}

// Judges by the platform alone and touches no loaded library, which lets listChecks use it for
// --list without a module. Null means the platform does not stand in the way.
const char* platformNote(Need need) {
    if (need == Need::ordinals && !Library::hasOrdinals()) return "exports by ordinal exist only on Windows";
    return nullptr;
}

// Answers why a check cannot run on this library, or an empty text when it can. The tests go from
// cheap to costly: the need itself, the two exports, the platform, and last an instance made to
// look at its pins.
std::string unmetNeed(Context& context, Need need) {
    // Returns before library is touched, since the first load has none to look at yet. Leaving
    // early for nothing also lets a library that lacks an export reach the check about exports,
    // instead of being stopped by the next test.
    if (need == Need::unloaded || need == Need::nothing) return "";
    // Has to come before learnPins, which calls makeModule.
    if (!context.library->getModuleProperties() || !context.library->makeModule()) return "the library lacks an export";
    // Coming after the exports, this decides which reason is given: where ordinals do not exist, a
    // library that also lacks an export is reported for the export.
    if (const char* note = platformNote(need)) return note;
    switch (need) {
    case Need::midiPins: {
        std::vector<PinProperties> pins;
        std::string problem;
        // When no instance can be made, learnPins's own text becomes the reason.
        if (!learnPins(context, pins, problem)) return problem;
        // One pin must have both properties: a MIDI output beside an input of another type does
        // not meet the need, and neither does a module without pins.
        const bool midi = std::any_of(pins.begin(), pins.end(), [](const PinProperties& pin) {
            return pin.dataType == pinDataMidi && pin.direction == pinDirectionInput;
        });
        return midi ? "" : "no pin is a MIDI input";
    }
    // The needs for exports and ordinals were settled above. A new Need that asks for more must
    // get a case of its own, or it would count as met here.
    default: return "";
    }
}

}  // namespace semhost::validate
