// Runs one unit of work in a child process under limits, so that whatever the
// work does to its process (crash, hang, exit early, write without end, close
// its output, start processes of its own) ends with the child and comes back
// to the caller as a result.
//
// The work's answer, its report, reaches the parent over a channel of its own,
// framed with a token drawn for each run, and counts only when the system
// vouches that the child itself sent it: natively a Unix socket whose every
// message carries the sender's process id, on Windows a named pipe whose
// client's process id is checked when it connects (the token then travels
// over the pipe, never on a command line). Neither the child's output nor its
// exit status can stand in for a report, and a report counts only when the
// child then ends cleanly.
//
// Every run is bounded: a deadline that holds whatever the child does with its
// descriptors or its process group (at the deadline the child is killed by
// its id, then its tree), every process the child started ended with the run
// (natively this process is a child subreaper and ends every new descendant
// it finds; on Windows a job object), a memory bound (the address space
// natively, the job's process memory limit on Windows), and a cap on the
// output kept, so the parent's memory does not follow what the child writes.
// The child keeps standard input on the null device, its output and its
// report channel, and no other descriptor or handle.
//
// Code that runs inside the child can always forge a report if it sets out
// to; what the sandbox guarantees is that no work passes by accident.
//
// Natively the child is a fork of this process. On Windows the child is this
// very program started again with the task's arguments plus childOption and
// its value; that run must hand the value to serveChild.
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
    // The child's memory bound; 0 for none.
    int memoryMegabytes = 2048;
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
        reported,        // the work returned and its report arrived
        exited,          // the child ended of itself, before reporting or with a status other than 0
        crashed,         // a signal, or on Windows an exception, ended it
        stopped,         // a signal stopped it (it is then ended)
        lostReport,      // it closed its report channel before it could report
        channelWritten,  // it reported, but wrote into its report channel too
        timedOut,        // the deadline passed before it reported
        notStarted,      // no child could be started; why is in report
    };
    Ending ending = Ending::notStarted;
    // Reported, or exited and crashed after reporting: the report. Only a
    // reported run's report counts.
    std::string report;
    // A report the child did not follow by ending cleanly: it does not
    // count, but a failure it names is worth showing beside how it ended.
    std::string unconfirmedReport;
    bool reportedFirst = false;
    // exited: the exit status; crashed and stopped: the signal number or
    // exception code; channelWritten: the bytes written.
    uint32_t code = 0;
    // crashed: where, when the child could tell ("tavrel.sem+0x1234").
    std::string faultPlace;
    // The child reached its memory bound (whatever it did then).
    bool outOfMemory = false;
    int timeoutSeconds = 0;
    int memoryMegabytes = 0;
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
    // reporting", "crashed (signal 11) at tavrel.so+0x1a2b", "crashed
    // (0xC0000005)", "aborted (signal 6) after reporting", "stopped by signal
    // 19 (SIGSTOP)", "closed its report channel", "timed out after 3 s", "ran
    // out of its memory bound (2048 MB): ...", or why it could not start.
    // Empty for a report.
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

// In such a child on Windows: ends the process for a fault at address with
// code, first telling the parent where it happened. (Natively the fault's
// own signal does this.)
[[noreturn]] void endForFault(uint32_t code, const void* address);

}  // namespace semhost::sandbox
