// `semhost run`: a song played through a module instance, as a host plays a
// sequence: every channel message goes in at its tick, and what the module
// sends in answer takes its place in the file.
//
// The song streams through: the file's bytes are held whole and read in
// place, the tracks merged as they are walked, and what the module sends is
// appended to its track's output as it comes. Memory follows the size of the
// file, and the trace is written while the song plays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "host/binding/binding.h"
#include "host/midi/midi_file.h"
#include "host/semhost/files.h"
#include "host/semhost/pin_setting.h"
#include "host/semhost/run/song_time.h"

namespace semhost {

struct PinDescription;

// --output "PIN=FILE": what the module sends on another MIDI output than the
// first, written as a song of its own.
struct OutputRequest {
    std::string argument;  // names it in messages: `--output "High Out=high.mid"`
    std::string pin;
    std::string file;
};

struct RunOptions {
    std::vector<PinSetting> sets;
    std::vector<TimedSetting> ats;  // fired by tick, equal ticks in this order
    // Each takes a writer of its own in RunResult::others, in this order.
    std::vector<OutputRequest> outputs;
    // Where each message in and out is told, one line as it is played; none
    // when null.
    std::ostream* trace = nullptr;
    // The command line let changes lie past the song's end (it refuses them
    // otherwise): the track that takes their answers ends at the last one.
    // In format 2 it also lets a change past a pattern's end play in it.
    bool extend = false;
    // The library's pin descriptions as another instance gave them, for a
    // batch to read its texts once (see readPinDescriptions); null to read
    // them all.
    const std::vector<PinDescription>* knownPins = nullptr;
};

// The status every --at announces its change with. 0 is a plain "the value
// changed"; 1 would be the one-off status, which a module resets at once.
constexpr int32_t settingChangeStatus = 0;
constexpr float runSampleRate = 44100.0f;
constexpr int32_t runBlockSize = 512;
// Where the messages a setting change brings out go in formats 0 and 1: a
// change belongs to no track of the file, and track 0 is the one every
// format has. At any tick they follow the track's last meta or sysex event of
// that tick (its name, tempo, a reset), or open the tick where it has none;
// the song's own events keep their order. In format 2 each pattern takes its
// own.
constexpr std::size_t resendTrack = 0;

// One MIDI output pin of the module and what it sent there.
struct OutputSummary {
    int32_t pin = 0;
    std::string name;                        // as the module names it, shown printable
    bool first = false;                      // the first MIDI output, which OUTPUT holds
    int request = -1;                        // the index of its --output in RunOptions::outputs, or -1
    std::array<uint64_t, 16> messagesOut{};  // channel messages, by channel
};

// What a run did, as `run --json` reports it, counted while it played.
struct RunSummary {
    // Channel messages by channel: those of the song, and those the module
    // sent on its first MIDI output, which OUTPUT holds.
    std::array<uint64_t, 16> messagesIn{}, messagesOut{};
    std::vector<OutputSummary> outputs;  // every MIDI output, the first first; its file filled in by the caller
    // Messages of the song whose answer on the first MIDI output was anything
    // but the message itself, once: changed, left out or joined by others.
    uint64_t messagesChanged = 0;
    uint64_t settingChanges = 0;  // --at changes made (in format 2, once per pattern)
    uint64_t resends = 0;         // setting changes the module answered with messages of its own
    uint64_t resentMessages = 0;  // the messages of those answers
    // The file's irregularities ("byte N: ..."), then what the module did
    // that has no place in the file.
    std::vector<std::string> warnings;
};

// A MIDI file read for playing: its bytes held or mapped and its layout found.
// Its tracks are walked once more, for its times and its end, only when
// those are asked for; the output is written only after the whole song
// played, so a malformed track found while playing still leaves no file.
class InputSong {
public:
    // name: the file as messages name it. Throws Failure "NAME: byte N:
    // reason" for a malformed layout (and, with options.strict, for an
    // irregular one); so do the walks for a malformed track.
    InputSong(InputBytes bytes, smf::ReadOptions options, std::string name);
    InputSong(const InputSong&) = delete;
    InputSong& operator=(const InputSong&) = delete;

    const smf::File& file() const { return file_; }
    const std::string& name() const { return name_; }
    // The tempo and time-signature events of every track in formats 0 and
    // 1, of track 0 in format 2, where each track is a pattern of its own
    // and track 0 leads.
    const TimeMap& timeMap() const { return walked().map; }
    uint32_t end() const { return walked().end; }  // the latest End of Track
    uint32_t trackEnd(std::size_t track) const { return walked().trackEnds[track]; }
    // Each irregularity the lenient read forgave in the tracks walked so far
    // (all of them once the song played), as "byte N: what".
    std::vector<std::string> warnings() const;

private:
    struct Walk {
        TimeMap map;
        uint32_t end = 0;
        std::vector<uint32_t> trackEnds;
    };
    const Walk& walked() const;

    InputBytes bytes_;
    smf::File file_;
    std::string name_;
    mutable std::unique_ptr<Walk> walk_;
};

struct RunResult {
    // The song played, laid out and ready to be written with finish(), which
    // refers to the input's bytes for its unknown chunks. A song that cannot
    // be written (a change past the last tick a delta time reaches) has the
    // reason in its error().
    std::unique_ptr<smf::Writer> song;
    // What the module sent on the pins of RunOptions::outputs, each laid out
    // as the song, with its meta and sysex events.
    std::vector<std::unique_ptr<smf::Writer>> others;
    RunSummary summary;
};

// Throws Failure for a missing export, a refused instance or a setting that
// names no pin or label; nothing is run then. The summary takes the song's
// warnings first.
RunResult runSong(const Library& library, const InputSong& input, const RunOptions& options);

}  // namespace semhost
