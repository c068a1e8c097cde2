// `semhost validate MODULE [--seed N] [--timeout S]`: checks a module library
// against the host contract without trusting it. Every check runs in a process
// of its own, so a check that crashes or hangs the module is one failed check.
//
// Prints "seed N" first, then one line per check ("PASS  name",
// "FAIL  name: reason", or "SKIP  name: why it does not apply") and last
// "N passed, M failed". Exit status 0 when nothing failed, 1 when a check
// failed (a missing export included: that is a failed check, and the run
// goes on), 2 for a usage error or a library that does not load, reported as
// one line "semhost: MODULE: reason" on stderr.
#pragma once

#include <iosfwd>

namespace semhost {

class Arguments;

int validateCommand(const Arguments& arguments, std::ostream& out, std::ostream& err);

}  // namespace semhost
