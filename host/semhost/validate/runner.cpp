#include "host/semhost/validate/runner.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/binding/binding.h"
#include "host/semhost/failure.h"
#include "host/semhost/sandbox.h"
#include "host/semhost/validate/crash_place.h"
#include "host/semhost/validate/instruments/crash_report.h"
#include "host/semhost/validate/instruments/faults.h"
#include "host/semhost/validate/instruments/watch.h"
#include "host/semhost/validate/support.h"

namespace semhost::validate {

namespace {

// What a check's own process reports: "pass", "fail" or "skip", then a line
// break and the reason; or "refused" and the loader's reason, from a check
// that loads the library itself.
std::string verdict(const char* kind, const std::string& reason) {
    return reason.empty() ? kind : std::string(kind) + "\n" + reason;
}

// In the check's own process: loads the library, runs the check, answers the
// verdict. What a library does as it loads is no call of the host's: a
// check that loads it itself is not watched.
std::string runHere(const Options& options, const Check& check) {
    Context context;
    context.path = options.module;
    context.seed = options.seed;
    context.saveFailing = options.saveFailing;
    std::string error;
    const bool loadsItself = check.need == Need::unloaded;
    if (!loadsItself && !context.load(error)) return verdict("fail", "the library does not load here: " + error);
    const std::string unmet = unmetNeed(context, check.need);
    if (!unmet.empty()) return verdict("skip", unmet);
    // In semhost's own process no deadline applies.
    if (!options.inProcess) noteNearTheDeadline(options.timeoutSeconds);
    if (!loadsItself) watchEveryCall();
    std::string reason = check.run(context);
    if (!loadsItself) finishWatching();
    if (!context.refusal.empty()) return verdict("refused", context.refusal);
    // A request that named no binding of ours, or a call that left the
    // processor or the process otherwise than it found them, fails whatever
    // check it came in.
    const std::string faults = notedFaults();
    if (!faults.empty()) reason = faults + (reason.empty() ? "" : "; " + reason);
    const std::vector<std::string> strays = strayRequests();
    if (!strays.empty()) reason = strays.front() + (reason.empty() ? "" : "; " + reason);
    return reason.empty() ? "pass" : verdict("fail", reason);
}

// The verdict of runHere into outcome; answers whether it was the loader's refusal.
bool readVerdict(const std::string& report, Outcome& outcome) {
    const size_t lineBreak = report.find('\n');
    const std::string kind = report.substr(0, lineBreak);
    const std::string reason = lineBreak == std::string::npos ? "" : report.substr(lineBreak + 1);
    if (kind == "pass") {
        outcome.kind = Outcome::passed;
        outcome.reason.clear();
    } else if (kind == "skip") {
        outcome.kind = Outcome::skipped;
        outcome.reason = reason;
    } else {
        outcome.kind = Outcome::failed;
        outcome.reason = reason.empty() ? "failed without a reason" : reason;
    }
    return kind == "refused";
}

sandbox::Work workFor(const Options& options, const std::string& name) {
    for (const Check& check : allChecks())
        if (name == check.name) return [&options, &check] { return runHere(options, check); };
    return nullptr;
}

}  // namespace

int serveCheck(const Options& options) {
    const sandbox::Work work = workFor(options, options.check);
    if (!work) throw Failure("validate: no check named " + quoted(options.check));
    if (!options.channel.empty()) sandbox::serveChild(options.channel, work);
    const std::string report = work();
    std::printf("%s\n", report.c_str());
    return report == "pass" ? 0 : 1;
}

Outcome runIsolated(const Options& options, const Check& check) {
    const std::string name = check.name;
    std::vector<std::string> arguments = {"validate",  options.module,
                                          "--check",   name,
                                          "--seed",    std::to_string(options.seed),
                                          "--timeout", std::to_string(options.timeoutSeconds)};
    if (!options.saveFailing.empty()) arguments.insert(arguments.end(), {"--save-failing", options.saveFailing});
    const sandbox::Task task{workFor(options, name), arguments};
    const sandbox::Result result =
        sandbox::run(task, sandbox::Limits{options.timeoutSeconds, 64 * 1024, options.memoryMegabytes});
    Outcome outcome;
    bool refused = false;
    outcome.reason = result.endingText();
    if (result.ending == sandbox::Result::Ending::crashed && !result.faultPlace.empty()) {
        const std::string at = " at " + result.faultPlace;
        const size_t found = outcome.reason.find(at);
        if (found != std::string::npos)
            outcome.reason.insert(found + at.size(), sourceOfCrash(options.module, result.faultPlace));
    }
    // A failure found before the process went wrong names the fault first.
    const std::string failed = "fail\n";
    if (result.unconfirmedReport.compare(0, failed.size(), failed) == 0)
        outcome.reason = result.unconfirmedReport.substr(failed.size()) + "; then " + outcome.reason;
    if (result.reported()) refused = readVerdict(result.report, outcome);
    if (result.strayProcesses > 0) {
        const std::string left = "left " + std::to_string(result.strayProcesses) +
                                 (result.strayProcesses == 1 ? " process" : " processes") + " running";
        outcome.reason = outcome.kind == Outcome::failed ? outcome.reason + "; " + left : left;
        outcome.kind = Outcome::failed;
    }
    outcome.seconds = result.reported() ? result.workSeconds : result.seconds;
    outcome.timedOut = result.ending == sandbox::Result::Ending::timedOut;
    // An exception that escaped the module, as the check's process named
    // it, or as the module's own C++ runtime did before it ended the process.
    if (!result.reported()) {
        std::string thrown;
        const std::string& output = result.output;
        const std::string runtime = "terminate called after throwing an instance of '";
        if (const size_t note = output.find(exceptionNote); note != std::string::npos) {
            const size_t start = note + std::strlen("semhost: ");
            thrown = output.substr(start, output.find('\n', start) - start);
        } else if (const size_t note = output.find(runtime); note != std::string::npos) {
            const size_t start = note + runtime.size();
            thrown = "an exception of type " + output.substr(start, output.find('\'', start) - start);
            const std::string whatLine = "what():  ";
            if (const size_t what = output.find(whatLine, start); what != std::string::npos) {
                const size_t from = what + whatLine.size();
                thrown += " (\"" + output.substr(from, output.find_first_of("\r\n", from) - from) + "\")";
            }
            thrown += " escaped the module";
        }
        if (!thrown.empty()) outcome.reason = thrown + "; " + outcome.reason;
    }
    // What the check's process said of its time before the deadline ended it.
    if (const size_t note = result.output.find(deadlineNote); outcome.timedOut && note != std::string::npos) {
        const size_t start = note + std::strlen(deadlineNote) - std::strlen("at ");
        outcome.reason += "; " + result.output.substr(start, result.output.find('\n', start) - start);
    }
    outcome.output = result.output;
    outcome.outputDropped = result.outputDropped;
    if (refused) outcome.refusal = outcome.reason;
    return outcome;
}

Outcome runInProcess(const Options& options, const Check& check) {
    // What the check before left behind is not this one's.
    forgetFaults();
    forgetStrayRequests();
    const auto start = std::chrono::steady_clock::now();
    const std::string report = runHere(options, check);
    Outcome outcome;
    if (readVerdict(report, outcome)) outcome.refusal = outcome.reason;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

}  // namespace semhost::validate
