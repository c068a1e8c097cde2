// The validator's checks: each a row with a name, a sentence that says what
// it proves, what it needs of the library, and a function that exercises the
// library the way a host may and answers what it found wrong, or nothing.
// They check the host contract that every module library keeps, nothing
// about what one module does with its MIDI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/binding/binding.h"

namespace semhost::validate {

// What a check works on. Each check gets a context of its own, in a process of
// its own, so a check may unload and reload the library.
struct Context {
    std::string path;
    std::unique_ptr<Library> library;
    uint32_t seed = 0;
    // Where a check that fails on messages it delivered writes them, or empty.
    std::string saveFailing;
    // Set by a check that loads the library itself when the loader refuses
    // the file: it is no library, and nothing about it is checked.
    std::string refusal;

    // Loads (or loads again) the library.
    bool load(std::string& error);
};

// What a check needs before it means anything; the runner skips it otherwise.
enum class Need {
    unloaded,  // the file only: the check loads it itself, and no call of it is watched
    nothing,
    exports,
    ordinals,  // Windows exports by ordinal, and the exports
    midiPins,  // the exports, and a MIDI input among the pins
};

struct Check {
    const char* name;
    const char* proves;  // one line
    Need need;
    // What is wrong, or empty.
    std::string (*run)(Context&);
    // When set, the checks after this one run only once it passes; else
    // they are skipped, with this for the reason.
    const char* gatesTheRest = nullptr;
};

const std::vector<Check>& allChecks();

// The file a check writes its failing messages to in the --save-failing
// folder: "midi-events-seed-5.mid".
std::string savedMessagesName(const std::string& check, uint32_t seed);

// Why a check with this need does not apply to the library, or empty.
std::string unmetNeed(Context& context, Need need);

// Why a check with this need applies to no library on this platform, or null.
const char* platformNote(Need need);

// The checks, by area.

// library_checks.cpp: the first load, the exports, the properties record, reloads.
std::string libraryLoads(Context& context);
std::string exportsByName(Context& context);
std::string exportsByOrdinal(Context& context);
std::string propertiesOfIndexZero(Context& context);
std::string propertiesOfOtherIndexes(Context& context);
std::string libraryReloads(Context& context);
std::string libraryUnloads(Context& context);

// instance_checks.cpp: creation, the binding record, many lives.
std::string refusedCreations(Context& context);
std::string bindingRecord(Context& context);
std::string creationWithoutCallback(Context& context);
std::string manyInstances(Context& context);
std::string openCloseCycles(Context& context);
std::string watchedLife(Context& context);
std::string memoryAcrossLives(Context& context);
std::string heapAtClose(Context& context);

// pin_checks.cpp: pin descriptions.
std::string pinDescriptions(Context& context);
std::string descriptionsAcrossInstances(Context& context);
std::string firstUseFromThreads(Context& context);

// event_checks.cpp: open, the dispatcher, events.
std::string openWithPinCounts(Context& context);
std::string dispatcherCodes(Context& context);
std::string unknownEventTypes(Context& context);
std::string midiEvents(Context& context);
std::string runRoutineEvents(Context& context);
std::string pinStatusEvents(Context& context);

// realtime.cpp: what the event and processing entries call of the system.
std::string realTimeSafety(Context& context);

}  // namespace semhost::validate
