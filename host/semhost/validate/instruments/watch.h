// The per-call watch: what the host sees of every call into a module while a
// check runs, whatever the check: the processor state a call leaves, the
// binding record's reserved words, the module's own threads once every
// instance is closed, every call made through the checked call, how long the
// calls took, and crashes reported. What it sees is a noted fault (faults.h).
#pragma once

#include <cstdint>
#include <functional>

namespace semhost::validate {

// From now on every call into a module is watched.
void watchEveryCall();
// Stops the watch: every instance is closed and the library is about to
// unload, and a thread of the module's that still runs is a fault.
void finishWatching();
// For a check that runs threads of its own: no call is watched meanwhile.
void pauseWatching();
void resumeWatching();

// Writes on standard error, a little before the check's deadline, where its
// time went: the call running then, the slowest calls before it and the
// entry that took the most. The line starts with deadlineNote, which the
// runner puts into a timed-out check's reason.
void noteNearTheDeadline(int timeoutSeconds);
constexpr const char* deadlineNote = "semhost: near the deadline, at ";

namespace watch {
// The state a caller may rely on across a call: the x87 control word, MXCSR
// and the direction flag, of which only the control bits are compared.
struct ProcessorState {
    uint16_t x87 = 0;
    uint32_t mxcsr = 0;
    bool direction = false;
};
// Platform (its calling convention's assembly): the state now, and the state
// put back.
ProcessorState readState();
void restoreState(const ProcessorState& state);
// How many x87 registers hold a value; and the x87 stack emptied, the
// control word kept.
int x87Values();
void emptyX87();
// "2 values on the x87 register stack"
const char* x87ValuesText(int values, char* out, int room);

// Platform: the module's own threads. threadsStart at the watch's start,
// threadsPaused and threadsResumed around the check's own threads, and
// moduleThreadsRunning those that run now.
void threadsStart();
void threadsPaused();
void threadsResumed();
int moduleThreadsRunning();
// Waits up to 2 s for done: a thread just told to end, or just joined, may
// still count for a moment.
bool settles(const std::function<bool()>& done);
}  // namespace watch

}  // namespace semhost::validate
