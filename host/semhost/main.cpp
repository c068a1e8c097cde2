// semhost: the command-line reference host.
#include <exception>
#include <iostream>

#include "host/semhost/command_line.h"
#include "host/semhost/files.h"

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
    try {
        return semhost::runCommandLine(argc, argv, std::cout, std::cerr);
    } catch (const std::exception& error) {
        std::cerr << "semhost: internal error: " << error.what() << '\n';
    } catch (...) {
        std::cerr << "semhost: internal error\n";
    }
    return 2;
}
