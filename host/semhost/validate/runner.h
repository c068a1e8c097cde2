// Runs each check, the first load among them, in a child process under the
// sandbox's limits, so that whatever the module does there is one failed
// check: a crash, a hang, an early exit, output without end or processes
// left behind.
// The verdict comes back over the sandbox's own channel, never from the
// child's output or exit status. Natively the child is a fork; on Windows it
// is this program started again with --check NAME and the channel.
#pragma once

#include <cstdint>
#include <string>

#include "host/semhost/validate/checks.h"

namespace semhost::validate {

// How validate was asked to run.
struct Options {
    std::string module;
    uint32_t seed = 0;
    bool seedGiven = false;
    int timeoutSeconds = 10;
    int memoryMegabytes = 2048;
    // --save-failing DIR: where a check that fails on delivered messages
    // writes them as a MIDI file; empty for none.
    std::string saveFailing;
    // Set only in a check's own process: run that one check here.
    std::string check;
    // Set only in a check's own process on Windows: where its verdict goes.
    std::string channel;
    // --in-process: every check here, one after another.
    bool inProcess = false;
};

struct Outcome {
    enum Kind { passed, failed, skipped } kind = failed;
    std::string reason;
    // The check's own time when it reported, else until its process ended.
    double seconds = 0;
    bool timedOut = false;
    // The check's process's own output, up to the sandbox's limit, and how
    // many bytes more it wrote.
    std::string output;
    uint64_t outputDropped = 0;
    // The loader's reason when it refused the file, which is then no library:
    // a check that loads the library itself finds this.
    std::string refusal;
};

// In a check's own process (--check NAME): runs the check and reports its
// verdict over the channel when there is one, else prints it and answers 0
// for a pass. Throws Failure for an unknown name.
int serveCheck(const Options& options);

// The check in a child.
Outcome runIsolated(const Options& options, const Check& check);

// The check in this process, for a debugger: whatever the module does to the
// process, it does to this one.
Outcome runInProcess(const Options& options, const Check& check);

}  // namespace semhost::validate
