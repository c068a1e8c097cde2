#include "host/semhost/validate.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "host/binding.h"
#include "host/semhost/command_line.h"
#include "host/semhost/failure.h"
#include "host/semhost/sandbox.h"
#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/runner.h"

namespace semhost {

namespace {

using validate::Check;
using validate::Outcome;

// A check that takes longer says how long.
constexpr double slowSeconds = 1.0;

// A decimal number from 0 to limit, or false.
bool parseNumber(const std::string& text, unsigned long long limit, unsigned long long& number) {
    if (text.empty()) return false;
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + unsigned(c - '0');
        if (number > limit) return false;
    }
    return true;
}

uint32_t freshSeed() {
    std::random_device device;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return device() ^ static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(now);
}

// A failed check's own output, under its line, each line as the module's
// texts are shown, and what was dropped counted.
void showOutput(const Outcome& outcome, std::ostream& out) {
    std::string text = outcome.output;
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    for (size_t start = 0; !text.empty() && start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out << "      | " << printable(text.substr(start, end - start)) << '\n';
        start = end + 1;
    }
    if (outcome.outputDropped) out << "      \xE2\x80\xA6 " << outcome.outputDropped << " more bytes dropped\n";
}

// One line per check, and what a slow or failed check adds to it.
void printOutcome(const char* name, const Outcome& outcome, bool all, std::ostream& out) {
    std::string took;
    if (outcome.seconds > slowSeconds && !outcome.timedOut) {
        char text[32];
        std::snprintf(text, sizeof text, " (took %.1f s)", outcome.seconds);
        took = text;
    }
    switch (outcome.kind) {
    case Outcome::passed:
        if (all) out << "PASS  " << name << took << '\n';
        break;
    case Outcome::failed:
        out << "FAIL  " << name << ": " << outcome.reason << took << '\n';
        showOutput(outcome, out);
        break;
    case Outcome::skipped:
        if (all) out << "SKIP  " << name << ": " << outcome.reason << took << '\n';
        break;
    }
    out.flush();
}

}  // namespace

int validateCommand(const Arguments& arguments, std::ostream& out, std::ostream&) {
    validate::Settings options;
    options.module = arguments.positional[0];
    unsigned long long number = 0;
    if (arguments.has("--seed")) {
        if (!parseNumber(arguments.value("--seed"), 0xFFFFFFFFull, number))
            throw Failure("--seed needs a number from 0 to 4294967295");
        options.seed = static_cast<uint32_t>(number);
        options.seedGiven = true;
    }
    if (arguments.has("--timeout")) {
        if (!parseNumber(arguments.value("--timeout"), 3600, number) || number == 0)
            throw Failure("--timeout needs a number of seconds from 1 to 3600");
        options.timeoutSeconds = static_cast<int>(number);
    }
    options.check = arguments.value("--check");
    options.channel = arguments.value(sandbox::childOption);
    // A check's own process, started again on Windows, or run by hand.
    if (!options.check.empty()) return validate::serveCheck(options);

    // The first load, in a child of its own: a library that crashes or hangs
    // while it loads is a failed check, and this process never maps a library
    // that did not load there. A file the loader refuses is no library.
    std::string refusal;
    const Outcome loaded = validate::loadIsolated(options, refusal);
    if (!refusal.empty()) throw Failure(options.module + ": cannot load the module library: " + refusal);

    if (!options.seedGiven) options.seed = freshSeed();
    out << "seed " << options.seed << '\n';
    // --quiet: the failures and the verdict only.
    const bool all = !quiet(arguments);
    int passed = 0, failed = 0;
    if (loaded.kind != Outcome::passed) {
        ++failed;
        printOutcome(validate::loadCheckName, loaded, all, out);
    }
    for (const Check& check : validate::allChecks()) {
        if (loaded.kind != Outcome::passed) {
            if (all) out << "SKIP  " << check.name << ": the library did not load safely\n";
            continue;
        }
        out.flush();
        const Outcome outcome = validate::runIsolated(options, check);
        if (outcome.kind == Outcome::passed) ++passed;
        if (outcome.kind == Outcome::failed) ++failed;
        printOutcome(check.name, outcome, all, out);
    }
    out << passed << " passed, " << failed << " failed\n";
    return failed ? 1 : 0;
}

}  // namespace semhost
