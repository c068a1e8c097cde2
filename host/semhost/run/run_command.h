// `semhost run` on the command line: one song's files around the engine
// (runSong, in run.h), or a batch; run_request.h holds the command's parts.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/semhost/run/run.h"
#include "host/semhost/run/song_time.h"

namespace semhost {

class Arguments;

// `semhost run MODULE INPUT.mid OUTPUT.mid [OPTIONS]` and
// `semhost run MODULE --out-dir DIR INPUT.mid... [OPTIONS]`.
int runCommand(const Arguments& arguments, std::ostream& out, std::ostream& err);

// "PIN=LABEL", split at the last '=' (labels never hold one, pin names
// might), spaces around it dropped. Throws Failure naming the argument.
PinSetting parsePinSetting(const std::string& text);

// "TIME:PIN=LABEL", split as splitTimedSetting and parsePinSetting do; the
// time is resolved only along a song's map (settingTick). Throws Failure
// naming the argument.
TimedSetting parseTimedSetting(const std::string& text);

// The tick of the setting's time along a song's map. Throws Failure naming
// where the time is.
uint32_t settingTick(const TimedSetting& at, const TimeMap& map);

// The summary as one JSON document (an object, without a final newline),
// as json.h writes every command's.
std::string summaryJson(const std::string& input, const std::string& output, const RunSummary& summary);

}  // namespace semhost
