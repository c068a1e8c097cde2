#include "host/semhost/validate.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "host/semhost/sandbox.h"
#include "host/semhost/validate_checks.h"
#include "host/semhost/validate_host.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace semhost {

namespace {

using validate::Check;
using validate::Context;

const char* const usageText = "usage: semhost validate MODULE [--seed N] [--timeout SECONDS]";

// The first load is a check of its own; in the report only when it fails.
const char* const loadCheckName = "library loads";
// A check that takes longer says how long.
constexpr double slowSeconds = 1.0;

struct Options {
    std::string module;
    uint32_t seed = 0;
    bool seedGiven = false;
    int timeoutSeconds = 10;
    // Set only in a check's own process: run that one check here.
    std::string check;
    // Set only in a check's own process on Windows: where its verdict goes.
    std::string channel;
};

struct Outcome {
    enum Kind { passed, failed, skipped } kind;
    std::string reason;
};

bool parseNumber(const char* text, unsigned long long limit, unsigned long long& number) {
    if (!*text) return false;
    number = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        number = number * 10 + unsigned(*c - '0');
        if (number > limit) return false;
    }
    return true;
}

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        unsigned long long number = 0;
        if (argument == "--seed") {
            if (!hasValue || !parseNumber(argv[i + 1], 0xFFFFFFFFull, number)) {
                error = "--seed needs a number from 0 to 4294967295";
                return false;
            }
            options.seed = static_cast<uint32_t>(number);
            options.seedGiven = true;
            ++i;
        } else if (argument == "--timeout") {
            if (!hasValue || !parseNumber(argv[i + 1], 3600, number) || number == 0) {
                error = "--timeout needs a number of seconds from 1 to 3600";
                return false;
            }
            options.timeoutSeconds = static_cast<int>(number);
            ++i;
        } else if (argument == "--check") {
            if (!hasValue) {
                error = "--check needs a check's name";
                return false;
            }
            options.check = argv[++i];
        } else if (argument == sandbox::childOption && hasValue) {
            options.channel = argv[++i];
        } else if (argument.size() > 1 && argument[0] == '-') {
            error = "unknown option " + argument;
            return false;
        } else if (options.module.empty()) {
            options.module = argument;
        } else {
            error = "one MODULE only";
            return false;
        }
    }
    if (options.module.empty()) {
        error = "validate needs a MODULE";
        return false;
    }
    return true;
}

uint32_t freshSeed() {
    std::random_device device;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return device() ^ static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(now);
}

const Check* findCheck(const std::string& name) {
    for (const Check& check : validate::allChecks())
        if (name == check.name) return &check;
    return nullptr;
}

// What a check's own process reports: "pass", "fail" or "skip", then a line
// break and the reason. The first load reports "loaded", or "refused" and
// the loader's reason.
std::string verdict(const char* kind, const std::string& reason) {
    return reason.empty() ? kind : std::string(kind) + "\n" + reason;
}

// In the check's own process: loads the library, runs the check, answers the
// verdict. The library is unloaded before the verdict goes out.
std::string runHere(const Options& options, const Check& check) {
    Context context;
    context.path = options.module;
    context.seed = options.seed;
    std::string error;
    if (!context.load(error)) return verdict("fail", "the library does not load here: " + error);
    const std::string unmet = validate::unmetNeed(context, check.need);
    if (!unmet.empty()) return verdict("skip", unmet);
    std::string reason = check.run(context);
    // A request that named no binding of ours fails whatever check it came in.
    const std::vector<std::string>& strays = validate::strayRequests();
    if (!strays.empty()) reason = strays.front() + (reason.empty() ? "" : "; " + reason);
    return reason.empty() ? "pass" : verdict("fail", reason);
}

#ifdef _WIN32
// The system's loader catches a fault in a library's entry routine and answers
// a load error; in the first load it is the crash it is.
LONG WINAPI crashOnFault(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW:
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), code);
        break;
    default: break;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
#endif

// In the first child: loads the library and leaves it loaded (unloading is a
// check of its own).
std::string loadHere(const Options& options) {
#ifdef _WIN32
    void* const handler = AddVectoredExceptionHandler(1, crashOnFault);
#endif
    Context context;
    context.path = options.module;
    std::string error;
    const bool loaded = context.load(error);
#ifdef _WIN32
    if (handler) RemoveVectoredExceptionHandler(handler);
#endif
    if (!loaded) return verdict("refused", error);
    context.library.release();
    return "loaded";
}

sandbox::Task taskFor(const Options& options, const std::string& name, sandbox::Work work) {
    return {std::move(work), {"validate", options.module, "--check", name, "--seed", std::to_string(options.seed)}};
}

Outcome outcomeOf(const sandbox::Result& result) {
    Outcome outcome{Outcome::failed, result.endingText()};
    if (result.reported()) {
        const size_t lineBreak = result.report.find('\n');
        const std::string kind = result.report.substr(0, lineBreak);
        const std::string reason = lineBreak == std::string::npos ? "" : result.report.substr(lineBreak + 1);
        if (kind == "pass" || kind == "loaded")
            outcome = {Outcome::passed, ""};
        else if (kind == "skip")
            outcome = {Outcome::skipped, reason};
        else
            outcome = {Outcome::failed, reason.empty() ? "failed without a reason" : reason};
    }
    if (result.strayProcesses > 0) {
        const std::string left = "left " + std::to_string(result.strayProcesses) +
                                 (result.strayProcesses == 1 ? " process" : " processes") + " running";
        outcome = {Outcome::failed, outcome.kind == Outcome::failed ? outcome.reason + "; " + left : left};
    }
    return outcome;
}

// A failed check's own output, under its line: control bytes escaped, and
// what was dropped counted.
void showOutput(const sandbox::Result& result) {
    std::string text = result.output;
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() || result.outputDropped == 0) {
        std::string shown = "      | ";
        for (unsigned char c : text) {
            if (c == '\n') {
                shown += "\n      | ";
            } else if (c < 0x20 && c != '\t') {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                shown += escaped;
            } else if (c == 0x7F) {
                shown += "\\x7F";
            } else {
                shown += static_cast<char>(c);
            }
        }
        if (!text.empty()) std::printf("%s\n", shown.c_str());
    }
    if (result.outputDropped)
        std::printf("      \xE2\x80\xA6 %llu more bytes dropped\n",
                    static_cast<unsigned long long>(result.outputDropped));
}

// One line per check, and what a slow or failed check adds to it.
void printOutcome(const char* name, const Outcome& outcome, const sandbox::Result& result) {
    // The check's own time when it reported, else until its process ended.
    const double seconds = result.reported() ? result.workSeconds : result.seconds;
    std::string took;
    if (seconds > slowSeconds && result.ending != sandbox::Result::Ending::timedOut) {
        char text[32];
        std::snprintf(text, sizeof text, " (took %.1f s)", seconds);
        took = text;
    }
    switch (outcome.kind) {
    case Outcome::passed: std::printf("PASS  %s%s\n", name, took.c_str()); break;
    case Outcome::failed: std::printf("FAIL  %s: %s%s\n", name, outcome.reason.c_str(), took.c_str()); break;
    case Outcome::skipped: std::printf("SKIP  %s: %s%s\n", name, outcome.reason.c_str(), took.c_str()); break;
    }
    if (outcome.kind == Outcome::failed) showOutput(result);
    std::fflush(stdout);
}

}  // namespace

int runValidate(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "semhost: %s\n%s\n", error.c_str(), usageText);
        return 2;
    }

    if (!options.check.empty()) {
        // A check's own process, started again on Windows, or run by hand.
        sandbox::Work work;
        if (options.check == loadCheckName) {
            work = [&options] { return loadHere(options); };
        } else {
            const Check* check = findCheck(options.check);
            if (!check) {
                std::fprintf(stderr, "semhost: no check named \"%s\"\n", options.check.c_str());
                return 2;
            }
            work = [&options, check] { return runHere(options, *check); };
        }
        if (!options.channel.empty()) sandbox::serveChild(options.channel, work);
        const std::string report = work();
        std::printf("%s\n", report.c_str());
        return report == "pass" || report == "loaded" ? 0 : 1;
    }

    const sandbox::Limits limits{options.timeoutSeconds};
    // The first load, in a child of its own: a library that crashes or hangs
    // while it loads is a failed check, and this process never maps a library
    // that did not load there. A file the loader refuses is no library.
    const sandbox::Result load =
        sandbox::run(taskFor(options, loadCheckName, [&options] { return loadHere(options); }), limits);
    if (load.reported() && load.report.compare(0, 7, "refused") == 0) {
        const std::string reason = load.report.size() > 8 ? load.report.substr(8) : "cannot load";
        std::fprintf(stderr, "semhost: %s: %s\n", options.module.c_str(), reason.c_str());
        return 2;
    }

    if (!options.seedGiven) options.seed = freshSeed();
    std::printf("seed %lu\n", static_cast<unsigned long>(options.seed));
    int passed = 0, failed = 0;
    const Outcome loaded = outcomeOf(load);
    if (loaded.kind != Outcome::passed) {
        ++failed;
        printOutcome(loadCheckName, loaded, load);
    }
    for (const Check& check : validate::allChecks()) {
        if (loaded.kind != Outcome::passed) {
            std::printf("SKIP  %s: the library did not load safely\n", check.name);
            continue;
        }
        const sandbox::Result result =
            sandbox::run(taskFor(options, check.name, [&options, &check] { return runHere(options, check); }), limits);
        const Outcome outcome = outcomeOf(result);
        if (outcome.kind == Outcome::passed) ++passed;
        if (outcome.kind == Outcome::failed) ++failed;
        printOutcome(check.name, outcome, result);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}

}  // namespace semhost
