// The semhost command line, apart from `validate`: argument handling, files
// and the one-line error report.
#pragma once

#include <iosfwd>

namespace semhost {

// argv[0] is the program; argv[1] the command. Writes results to out, errors
// and warnings to err (each error one line, "semhost: ..."), and answers the
// exit status: 0 done, 2 for any error.
int runCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);

// The text of `semhost --help`.
const char* usageText();

}  // namespace semhost
