#include <unistd.h>

#include <csignal>

#include "host/semhost/console.h"

namespace semhost {

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }

// argv is UTF-8 as the user's locale gave it; a byte is a byte.
Utf8CommandLine::Utf8CommandLine(int&, char**&) {}
Utf8CommandLine::~Utf8CommandLine() = default;

void binaryMode(std::FILE*) {}

// A reader that goes away is a failed write, told in one line like any
// other, rather than a silent end.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace semhost
