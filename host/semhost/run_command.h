// `semhost run` on the command line: one song's files around the engine
// (runSong, in run.h), or a batch; run_request.h holds the command's parts.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/midi_file.h"
#include "host/semhost/run.h"
#include "host/semhost/song_time.h"

namespace semhost {

class Arguments;

// `semhost run MODULE INPUT.mid OUTPUT.mid [OPTIONS]` and
// `semhost run MODULE --out-dir DIR INPUT.mid... [OPTIONS]`.
int runCommand(const Arguments& arguments, std::ostream& out, std::ostream& err);

// "PIN=LABEL", split at the last '=' (labels never hold one, pin names
// might), spaces around it dropped. Throws Failure naming the argument.
PinSetting parsePinSetting(const std::string& text);

// "TIME:PIN=LABEL" with TIME in any form songTick takes, resolved along map
// (by default 480 ticks per quarter note, 4/4, 120 beats per minute). Throws
// Failure naming the argument.
TimedSetting parseTimedSetting(const std::string& text, const TimeMap& map = TimeMap());

// The times of a song as its tempo and time-signature events give them:
// those of every track in formats 0 and 1, of track 0 in format 2, where
// each track is a pattern of its own and track 0 leads.
TimeMap timeMapOf(const smf::Song& song);

// The last tick of the song: the latest End of Track.
uint32_t songEnd(const smf::Song& song);

// The summary as one JSON document (an object, without a final newline),
// as json.h writes every command's.
std::string summaryJson(const std::string& input, const std::string& output, const RunSummary& summary);

}  // namespace semhost
