// A point in a song as a user names it: in ticks ("1920"), in bars and beats
// ("2:1", "2:1:240") or in seconds ("12.5s"), turned into the tick it is.
//
// Works from plain lists rather than from a file, so that whoever reads the
// file decides what counts as a time signature or a tempo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace semhost {

// The last tick a change may land on: no two events of a track are further
// apart than a delta time can say (0x0FFFFFFF), whatever else the track holds.
constexpr uint32_t maxSongTick = 0x0FFFFFFF;

struct TimeSignatureAt {
    uint32_t tick;
    uint8_t numerator;         // beats per bar
    uint8_t denominatorPower;  // the beat is a 1/2^power note, as the meta event stores it
};

struct TempoAt {
    uint32_t tick;
    uint32_t microsecondsPerQuarter;
};

struct TimeMap {
    // The header word, as smf::File::division: ticks per quarter note, or
    // SMPTE frames (see smf::smpteFrameRate) and ticks per frame.
    uint16_t division = 480;
    // Any order; of several at one tick the last listed wins. A signature with
    // no beats and a tempo of 0 are ignored. None: 4/4 and 120 beats per minute.
    std::vector<TimeSignatureAt> timeSignatures;
    std::vector<TempoAt> tempos;
};

// The tick of TIME, or nothing with error saying what is wrong with it, in
// words that quote the time (e.g. `beat 5 of "2:5" is past the 4 beats of bar
// 2 (4/4)`), for the caller to put after what the time belongs to.
//   TICKS            digits: the tick itself.
//   BAR:BEAT[:TICK]  bars and beats count from 1, ticks within the beat from 0;
//                    the beat is the time signature's note value, and every
//                    time signature begins a bar. Needs ticks per quarter note.
//   SECONDS"s"       digits with at most 6 decimals ("12.5s"), along the tempo
//                    map, rounded to the nearest tick; with a SMPTE division the
//                    ticks run at the frame rate and the tempo does not count.
std::optional<uint32_t> songTick(const std::string& time, const TimeMap& map, std::string& error);

// Splits "TIME:SETTING" where both may hold colons: the time is one field of
// seconds, or up to three leading fields of digits (or of the signs, points
// and "s" that a mistyped time holds, for songTick to refuse), never the
// last field.
// "2:1:3=10" is pin 3 set to 10 at bar 2, beat 1; "2:1:0:3=10" at tick 0 of
// that beat. False when no time leads or nothing follows it.
bool splitTimedSetting(const std::string& text, std::string& time, std::string& setting);

}  // namespace semhost
