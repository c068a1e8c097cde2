// Linux's /proc, read in one place: the sandbox's process tree and memory
// peak, the validator's thread count. Only what a signal handler may call:
// no allocation, no lock, no locale.
#pragma once

#include <cstddef>

namespace semhost::proc {

// /proc/PID/NAME ("self" as PID for this process) into buffer, as much as
// room - 1 bytes hold, and a NUL after it; the bytes read, or -1.
long read(const char* pid, const char* name, char* buffer, std::size_t room) noexcept;

// Field number of a /proc/PID/stat line, counted as proc(5) counts them (3
// the state, 4 the parent, 20 the threads), or null. The name, field 2, may
// hold anything, spaces and ")" too: the count starts after its last ")".
const char* statField(const char* stat, int number) noexcept;

// The decimal number at text (0 for none).
long number(const char* text) noexcept;

}  // namespace semhost::proc
