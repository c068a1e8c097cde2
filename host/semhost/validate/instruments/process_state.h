// What a module must not change of the process it shares with its host and
// leave changed: the locale, the current directory, the environment, the
// handlers of signals and exceptions, the libraries loaded. Read once as the
// watch begins, read again as each life ends and once every instance is
// closed; a difference is a fault of the module, named with what it is now
// and what it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace semhost::validate {

// One part of the process's state, as text: "the current directory" and
// "/tmp/check-1a2b".
struct StatePart {
    std::string name;
    std::string value;
};

// The parts as they are now, by platform (process_state_posix.cpp,
// process_state_win32.cpp). The loaded libraries, slower to read, only when
// asked. Parts that are sets hold one member each: "library" and its path,
// "environment" and one "NAME=value".
std::vector<StatePart> readProcessState(bool libraries);

// A digest of the same parts but the libraries, taken without allocating:
// around a thousand lives a sanitizer's quarantine would fill with the
// texts. Only when it differs are the parts read whole.
uint64_t processStateDigest();

// Takes the state that later comparisons hold the module to.
void rememberProcessState();
// Compares the state with the one remembered; when names the moment ("at
// close (dispatcher code 1)"). The first change is noted as a fault, and no
// later one. libraries: the loaded libraries too, of which only
// those added count (a check may unload the module and what it brought).
void compareProcessState(const std::string& when, bool libraries);

}  // namespace semhost::validate
