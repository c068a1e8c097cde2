// Runs one check in a process of its own, so that a check that crashes or
// hangs the module is one failed check: natively a fork whose output comes
// through a pipe, on Windows this program started again with --check NAME.
#pragma once

#include <cstdint>
#include <string>

#include "host/semhost/validate/checks.h"

namespace semhost::validate {

// What a check's own process reports through its exit status; anything else
// is a crash.
enum ChildStatus { childPassed = 0, childFailed = 1, childSkipped = 3 };

struct Settings {
    std::string module;
    uint32_t seed = 0;
    bool seedGiven = false;
    int timeoutSeconds = 10;
    // Set only in a check's own process: run that one check here.
    std::string check;
};

struct Outcome {
    enum Kind { passed, failed, skipped } kind;
    std::string reason;
};

// In the check's own process: loads the library, runs the check, prints the
// reason, answers a ChildStatus.
int runHere(const Settings& options, const Check& check);

// Readies the check's own process: a crash ends it without a dialog.
void prepareCheckProcess();

Outcome runIsolated(const Settings& options, const Check& check);

}  // namespace semhost::validate
