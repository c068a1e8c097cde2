// The program's place in its console: the arguments it was started with,
// its standard streams, and whether its messages go to a terminal. One file
// per platform: console_posix.cpp, console_win32.cpp.
#pragma once

#include <cstdio>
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
    // Windows: the arguments taken again, and the console's code page before.
    struct Taken {
        std::vector<std::string> arguments;
        std::vector<char*> pointers;
        unsigned consoleOutputCodePage = 0;
    } taken_;
};

// A stream that takes the bytes it is given as they are: on Windows no
// "\n" becomes "\r\n" (traces, JSON and songs are the same bytes as
// natively); elsewhere they already are.
void binaryMode(std::FILE* stream);

// A write to a pipe whose reader has gone fails as any write may, rather
// than ending the program with a signal.
void ignoreBrokenPipes();

}  // namespace semhost
