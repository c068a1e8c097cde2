#include "host/semhost/validate/runner.h"

#include <cstdio>
#include <vector>

#include "host/binding.h"
#include "host/semhost/failure.h"
#include "host/semhost/sandbox.h"
#include "host/semhost/validate/support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace semhost::validate {

const char* const loadCheckName = "library loads";
const char* const loadCheckProves = "the library loads in a process of its own without crashing or hanging";

namespace {

// What a check's own process reports: "pass", "fail" or "skip", then a line
// break and the reason. The first load reports "loaded", or "refused" and
// the loader's reason.
std::string verdict(const char* kind, const std::string& reason) {
    return reason.empty() ? kind : std::string(kind) + "\n" + reason;
}

// In the check's own process: loads the library, runs the check, answers the
// verdict.
std::string runHere(const Settings& settings, const Check& check) {
    Context context;
    context.path = settings.module;
    context.seed = settings.seed;
    std::string error;
    if (!context.load(error)) return verdict("fail", "the library does not load here: " + error);
    const std::string unmet = unmetNeed(context, check.need);
    if (!unmet.empty()) return verdict("skip", unmet);
    watchEveryCall();
    std::string reason = check.run(context);
    finishWatching();
    // A request that named no binding of ours, or a call that left the
    // processor or the process otherwise than it found them, fails whatever
    // check it came in.
    const std::string faults = notedFaults();
    if (!faults.empty()) reason = faults + (reason.empty() ? "" : "; " + reason);
    const std::vector<std::string> strays = strayRequests();
    if (!strays.empty()) reason = strays.front() + (reason.empty() ? "" : "; " + reason);
    return reason.empty() ? "pass" : verdict("fail", reason);
}

#ifdef _WIN32
// The system's loader catches a fault in a library's entry routine and answers
// a load error; in the first load it is the crash it is.
LONG WINAPI crashOnFault(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (isFaultCode(code)) sandbox::endForFault(code, exception->ExceptionRecord->ExceptionAddress);
    return EXCEPTION_CONTINUE_SEARCH;
}
#endif

// In the first child: loads the library and leaves it loaded (unloading is a
// check of its own).
std::string loadHere(const Settings& settings) {
#ifdef _WIN32
    void* const handler = AddVectoredExceptionHandler(1, crashOnFault);
#endif
    std::string error;
    std::unique_ptr<Library> library = Library::load(settings.module, error);
#ifdef _WIN32
    if (handler) RemoveVectoredExceptionHandler(handler);
#endif
    if (!library) return verdict("refused", error);
    library.release();
    return "loaded";
}

sandbox::Work workFor(const Settings& settings, const std::string& name) {
    if (name == loadCheckName) return [&settings] { return loadHere(settings); };
    for (const Check& check : allChecks())
        if (name == check.name) return [&settings, &check] { return runHere(settings, check); };
    return nullptr;
}

Outcome run(const Settings& settings, const std::string& name) {
    const sandbox::Task task{workFor(settings, name),
                             {"validate", settings.module, "--check", name, "--seed", std::to_string(settings.seed)}};
    const sandbox::Result result =
        sandbox::run(task, sandbox::Limits{settings.timeoutSeconds, 64 * 1024, settings.memoryMegabytes});
    Outcome outcome;
    outcome.reason = result.endingText();
    // A failure found before the process went wrong names the fault first.
    const std::string failed = "fail\n";
    if (result.unconfirmedReport.compare(0, failed.size(), failed) == 0)
        outcome.reason = result.unconfirmedReport.substr(failed.size()) + "; then " + outcome.reason;
    if (result.reported()) {
        const size_t lineBreak = result.report.find('\n');
        const std::string kind = result.report.substr(0, lineBreak);
        const std::string reason = lineBreak == std::string::npos ? "" : result.report.substr(lineBreak + 1);
        if (kind == "pass" || kind == "loaded") {
            outcome.kind = Outcome::passed;
            outcome.reason.clear();
        } else if (kind == "skip") {
            outcome.kind = Outcome::skipped;
            outcome.reason = reason;
        } else {
            // "fail", and "refused" that the caller takes apart.
            outcome.reason = kind == "refused" ? result.report : reason.empty() ? "failed without a reason" : reason;
        }
    }
    if (result.strayProcesses > 0) {
        const std::string left = "left " + std::to_string(result.strayProcesses) +
                                 (result.strayProcesses == 1 ? " process" : " processes") + " running";
        outcome.reason = outcome.kind == Outcome::failed ? outcome.reason + "; " + left : left;
        outcome.kind = Outcome::failed;
    }
    outcome.seconds = result.reported() ? result.workSeconds : result.seconds;
    outcome.timedOut = result.ending == sandbox::Result::Ending::timedOut;
    outcome.output = result.output;
    outcome.outputDropped = result.outputDropped;
    return outcome;
}

}  // namespace

int serveCheck(const Settings& settings) {
    const sandbox::Work work = workFor(settings, settings.check);
    if (!work) throw Failure("validate: no check named " + quoted(settings.check));
    if (!settings.channel.empty()) sandbox::serveChild(settings.channel, work);
    const std::string report = work();
    std::printf("%s\n", report.c_str());
    return report == "pass" || report == "loaded" ? 0 : 1;
}

Outcome loadIsolated(const Settings& settings, std::string& refusal) {
    Outcome outcome = run(settings, loadCheckName);
    refusal.clear();
    if (outcome.kind == Outcome::failed && outcome.reason.compare(0, 8, "refused\n") == 0) {
        refusal = outcome.reason.substr(8);
    } else if (outcome.kind == Outcome::failed && outcome.reason == "refused") {
        refusal = "cannot load";
    }
    return outcome;
}

Outcome runIsolated(const Settings& settings, const Check& check) { return run(settings, check.name); }

}  // namespace semhost::validate
