/*
 * Runs a symbolizer as a child process and turns the first two lines it prints into a function
 * name, a file and a line number. symbolize tries the programs in turn; outputOf starts one with
 * its output on a pipe, reads under a deadline and reaps the child. An empty string from outputOf
 * sends symbolize on to the next program.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/semhost/symbolizer.h"

extern char** environ;

namespace semhost {

namespace {

// The program's standard output, or empty when it could not run or took
// longer than a symbolizer ever needs (a file made to slow it down).
std::string outputOf(std::vector<std::string> arguments) {
    int pipe[2];
    // O_CLOEXEC closes both ends in whatever program is started; the child keeps only the copy
    // that adddup2 makes as its descriptor 1.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // argv points into the strings of arguments, which must stay unchanged until the spawn; the
    // list has to end with a null pointer.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end open, read would never see the end of the output after
    // the child exits.
    close(pipe[1]);
    std::string output;
    if (started == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Counted afresh each round, so output that trickles in cannot stretch the limit:
            // after 4 seconds poll waits at most 6000 ms.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{pipe[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, int(left.count())) <= 0) {
                kill(child, SIGKILL);
                output.clear();
                break;
            }
            char buffer[4096];
            const ssize_t got = read(pipe[0], buffer, sizeof buffer);
            if (got <= 0 || output.size() > 65536) break;
            output.append(buffer, size_t(got));
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        // What a killed or failing child printed does not count, even if it looks complete.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output.clear();
    }
    close(pipe[0]);
    return output;
}

}  // namespace

bool symbolize(const std::string& path, uint64_t address, SourcePlace& place) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
    // Both answer the function's name on one line, then FILE:LINE[:COLUMN]
    // (with "??" for what they do not know), the innermost inlined call first.
    for (const char* program : {"llvm-symbolizer", "addr2line"}) {
        const std::string output = outputOf({program, "-f", "-i", "-e", path, hex});
        if (output.empty()) continue;
        const size_t lineBreak = output.find('\n');
        if (lineBreak == std::string::npos) continue;
        const std::string function = output.substr(0, lineBreak);
        // Without a second line break find answers npos, and the huge count that results just
        // takes the rest of the text.
        std::string where = output.substr(lineBreak + 1, output.find('\n', lineBreak + 1) - lineBreak - 1);
        where = where.substr(0, where.find(' '));  // " (discriminator 2)"
        // FILE:LINE or FILE:LINE:COLUMN; a file name may hold colons itself.
        size_t colon = where.rfind(':');
        // For "a.c:12:5" colon is 6 and before is 3; "5" and "12" are both digits, so colon moves
        // to 3 and the line reads as 12. For "a.c:12" there is no earlier colon, and colon stays.
        if (colon != std::string::npos && colon > 0) {
            const size_t before = where.rfind(':', colon - 1);
            const std::string last = where.substr(colon + 1);
            if (before != std::string::npos && !last.empty() &&
                last.find_first_not_of("0123456789") == std::string::npos &&
                where.substr(before + 1, colon - before - 1).find_first_not_of("0123456789") == std::string::npos &&
                colon - before > 1)
                colon = before;
        }
        if (function != "??") place.function = function;
        if (colon != std::string::npos && where.compare(0, 2, "??") != 0) {
            place.file = where.substr(0, colon);
            // strtoul stops at the first character that is no digit, so "12:5" gives 12.
            place.line = unsigned(std::strtoul(where.c_str() + colon + 1, nullptr, 10));
        }
        // The first program to print a whole line decides, even when it knew nothing; the next is
        // not asked. A function name without a line is enough for true.
        return !place.function.empty() || place.line != 0;
    }
    return false;
}

}  // namespace semhost
