// The validate command: which checks --only and --skip leave, the modules
// one after another, and each run's line as it ends (the text report), or the
// report at the end (--json, --junit). Its options are rows of the command
// table (command_line.cpp); the checks are rows of table.cpp; the runner
// runs each in the sandbox. What validate guarantees, and the threat model
// behind it, is told in docs/validate.md and nowhere else.
#pragma once

#include <iosfwd>

namespace semhost {

class Arguments;

int validateCommand(const Arguments& arguments, std::ostream& out, std::ostream& err);

}  // namespace semhost
