// Faults the host sees in any call or request of a check, whichever check it
// is: the runner puts the first ones before the check's own findings. Every
// instrument notes what it sees here.
#pragma once

#include <cstdint>
#include <string>

namespace semhost::validate {

// The same fault twice is kept once; after the first three, only counted.
void noteFault(const std::string& fault);
std::string notedFaults();  // empty when none
// Forgets them, before the next check in the same process.
void forgetFaults();

// A call into the module as faults name it: "dispatcher code 1", "event entry
// (type 0)", "processing entry".
std::string callName(const char* entry, int32_t detail);

}  // namespace semhost::validate
