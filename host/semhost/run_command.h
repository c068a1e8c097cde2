// `semhost run` on the command line: the arguments that become a run's
// options (the engine, runSong, is run.h's).
#pragma once

#include <iosfwd>
#include <string>

#include "host/semhost/run.h"

namespace semhost {

class Arguments;

// `semhost run MODULE INPUT.mid OUTPUT.mid [--set ...]... [--at ...]... [--trace]`.
int runCommand(const Arguments& arguments, std::ostream& out, std::ostream& err);

// Throw Failure naming the argument when the text does not have the form.
PinSetting parsePinSetting(const std::string& text);
TimedSetting parseTimedSetting(const std::string& text);

}  // namespace semhost
