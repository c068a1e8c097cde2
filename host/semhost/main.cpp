// semhost: the command-line reference host.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "host/semhost/command_line.h"
#include "host/semhost/console.h"
#include "host/semhost/standard_output.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
    const semhost::Utf8CommandLine utf8(argc, argv);
#ifdef _WIN32
    // The same bytes as natively: no "\r\n" in traces and JSON.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
#ifdef SIGPIPE
    // A reader that goes away is a failed write, told in one line like any
    // other, rather than a silent end.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    semhost::RecordingBuffer recording(std::cout.rdbuf());
    const struct Restore {
        std::streambuf* buffer;
        ~Restore() { std::cout.rdbuf(buffer); }
    } restore{std::cout.rdbuf(&recording)};
    try {
        const int status = semhost::runCommandLine(argc, argv, std::cout, std::cerr);
        // What went to standard output (a report, a trace) must have reached
        // it; an error already told needs no second line.
        std::cout.flush();
        const int failure = recording.failure();
        if (status != 2 && failure) {
            std::cerr << "semhost: standard output: cannot write: " << std::strerror(failure) << '\n';
            return 2;
        }
        return status;
    } catch (const std::exception& error) {
        std::cerr << "semhost: internal error: " << error.what() << '\n';
    } catch (...) {
        std::cerr << "semhost: internal error\n";
    }
    return 2;
}
