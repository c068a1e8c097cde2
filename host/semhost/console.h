// The program's place in its console: the arguments it was started with, and
// whether its messages go to a terminal.
#pragma once

#include <string>
#include <vector>

namespace semhost {

// Whether standard error is a terminal, where a progress line may be redrawn.
bool standardErrorIsTerminal();

// The program's arguments in UTF-8. On Windows the narrow argv holds only
// what the ANSI code page can say, so they are taken again from the wide
// command line, and the console shows UTF-8 for as long as this lives.
// Elsewhere argc and argv stay as they are.
class Utf8CommandLine {
public:
    Utf8CommandLine(int& argc, char**& argv);
    ~Utf8CommandLine();
    Utf8CommandLine(const Utf8CommandLine&) = delete;
    Utf8CommandLine& operator=(const Utf8CommandLine&) = delete;

private:
#ifdef _WIN32
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
    unsigned consoleOutputCodePage_ = 0;
#endif
};

}  // namespace semhost
