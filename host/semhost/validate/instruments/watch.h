// The per-call watch: what the host sees of every call into a module while a
// check runs, whatever the check: the processor state a call leaves, the
// threads it leaves running, every call made through the checked call, and
// crashes reported. What it sees is a noted fault (faults.h).
#pragma once

#include <cstdint>

namespace semhost::validate {

// From now on every call into a module is watched.
void watchEveryCall();
// Stops the watch; threads left running since it began are a fault.
void finishWatching();
// For a check that runs threads of its own: no call is watched meanwhile.
void pauseWatching();
void resumeWatching();

namespace watch {
// The state a caller may rely on across a call: the x87 control word, MXCSR
// and the direction flag.
struct ProcessorState {
    uint16_t x87 = 0;
    uint32_t mxcsr = 0;
    bool direction = false;
};
// Platform (its calling convention's assembly): the state now, and the state
// put back.
ProcessorState readState();
void restoreState(const ProcessorState& state);
// Platform: the process's threads, counted cheaply enough to be counted
// around every call, or -1 where that cannot be; and counted once, for the
// whole check. -1 when they cannot be counted.
int threadCount();
int threadsNow();
// For a platform that sees each new thread start: blames the call running
// then, or the one that had just returned.
void threadStarted();
}  // namespace watch

}  // namespace semhost::validate
