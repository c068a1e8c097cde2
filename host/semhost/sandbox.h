// Runs one unit of work in a child process under limits, so that whatever the
// work does to its process (crash, hang, exit early, write without end, close
// its output, start processes of its own) ends with the child and comes back
// to the caller as a result.
//
// The work's answer, its report, reaches the parent over a channel of its own
// (a pipe that only the sandbox writes), framed with a token drawn for each
// run; neither the child's output nor its exit status can stand in for it.
// Every run is bounded: a deadline that holds whatever the child does with its
// descriptors, the child's whole process tree ended when the run ends (a
// process group natively, a job object on Windows), and a cap on the output
// kept, so the parent's memory does not follow what the child writes.
//
// Natively the child is a fork of this process, and the calling process
// becomes a child subreaper: processes that the work leaves behind come back
// to it, to be ended and reaped. On Windows the child is this very program
// started again with the task's arguments plus childOption and its value; that
// run must hand the value to serveChild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace semhost::sandbox {

// Runs in the child; answers the report.
using Work = std::function<std::string()>;

struct Limits {
    int timeoutSeconds = 10;
    // Bytes of the child's stdout and stderr kept; the rest is counted only.
    size_t outputKept = 64 * 1024;
};

struct Task {
    // Natively: what the fork runs.
    Work work;
    // Windows: the arguments (after the program's own name) that make this
    // program run the same work and call serveChild.
    std::vector<std::string> arguments;
};

struct Result {
    enum class Ending {
        reported,    // the work returned and its report arrived
        exited,      // the child ended of itself before reporting
        crashed,     // a signal, or on Windows an exception, ended it
        timedOut,    // the deadline passed before it reported
        notStarted,  // no child could be started; why is in report
    };
    Ending ending = Ending::notStarted;
    std::string report;
    // exited: the exit status; crashed: the signal number or exception code.
    uint32_t code = 0;
    int timeoutSeconds = 0;
    // The child's stdout and stderr, as they came, up to Limits::outputKept.
    std::string output;
    uint64_t outputDropped = 0;
    // Processes of the child's tree still running when the child had ended
    // (all of them are ended too).
    int strayProcesses = 0;
    // From the start until the child ended or the deadline passed.
    double seconds = 0;
    // Reported: how long the work itself ran, as the child measured it (the
    // child's start, which a loaded system can make slow, left out).
    double workSeconds = 0;

    bool reported() const { return ending == Ending::reported; }
    // How a child that did not report ended: "exited with status 0 before
    // reporting", "crashed (signal 11)", "crashed (0xC0000005)", "timed out
    // after 3 s", or why it could not start. Empty for a report.
    std::string endingText() const;
};

Result run(const Task& task, const Limits& limits);

// Windows: the option, and its value after it, that run() adds to the task's
// arguments.
extern const char* const childOption;

// In a child started by run() on Windows, with the value of childOption:
// prepares the process so that a fault ends it with its code and no dialog,
// runs the work, reports its answer and ends the process at once (no exit
// handlers: the work's libraries may be broken). Natively the fork does the
// same without being started again.
[[noreturn]] void serveChild(const std::string& channel, const Work& work);

}  // namespace semhost::sandbox
