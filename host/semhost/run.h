// `semhost run`: a song played through one module instance, as a host plays
// a sequence: every channel message goes in at its tick, and what the module
// sends in answer takes its place in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/binding.h"
#include "host/midi_file.h"

namespace semhost {

// --set "PIN=LABEL": written into the pin's variable before the first event,
// with no status event, as a host restores saved settings.
struct PinSetting {
    std::string argument;  // as the user wrote it, for messages
    std::string pin;
    std::string label;
};

// --at "TICK:PIN=LABEL": written before the events of TICK and announced with
// a pin status event, as a host does when the user turns a knob.
struct TimedSetting {
    std::string argument;
    uint32_t tick = 0;
    std::string pin;
    std::string label;
};

struct RunOptions {
    std::vector<PinSetting> sets;
    std::vector<TimedSetting> ats;  // fired by tick, equal ticks in this order
    bool trace = false;
    // The command line let changes lie past the song's end (it refuses them
    // otherwise): the track that takes their answers ends at the last one.
    bool extend = false;
};

// The status every --at announces its change with. 0 is a plain "the value
// changed"; 1 would be the one-off status, which a module resets at once.
constexpr int32_t settingChangeStatus = 0;
constexpr float runSampleRate = 44100.0f;
constexpr int32_t runBlockSize = 512;
// The module's MIDI output: what it sends there takes the place of the event
// it answers. Sends on other pins have no place in the file.
constexpr int32_t outputPin = 1;
// Where the messages a setting change brings out go: a change belongs to no
// track of the file, and track 0 is the one every format has.
constexpr std::size_t resendTrack = 0;

struct RunResult {
    smf::Song song;
    std::vector<std::string> trace;  // filled when RunOptions::trace
    std::vector<std::string> warnings;
};

// Throws Failure for a missing export, a refused instance or a setting that
// names no pin or label; nothing is run then.
RunResult runSong(const Library& library, const smf::Song& input, const RunOptions& options);

}  // namespace semhost
