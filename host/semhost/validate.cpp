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
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/runner.h"

namespace semhost {

namespace {

using validate::Check;
using validate::Outcome;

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

const Check* findCheck(const std::string& name) {
    for (const Check& check : validate::allChecks())
        if (name == check.name) return &check;
    return nullptr;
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

    if (!options.check.empty()) {
        const Check* check = findCheck(options.check);
        if (!check) throw Failure("validate: no check named " + quoted(options.check));
        validate::prepareCheckProcess();
        return validate::runHere(options, *check);
    }

    // Loaded once here only to tell a file that is no library from one that
    // fails checks; every check loads it again in its own process.
    openLibrary(options.module);

    if (!options.seedGiven) options.seed = freshSeed();
    out << "seed " << options.seed << '\n';
    // --quiet: the failures and the verdict only.
    const bool all = !quiet(arguments);
    int passed = 0, failed = 0;
    for (const Check& check : validate::allChecks()) {
        out.flush();
        const Outcome outcome = validate::runIsolated(options, check);
        switch (outcome.kind) {
        case Outcome::passed:
            ++passed;
            if (all) out << "PASS  " << check.name << '\n';
            break;
        case Outcome::failed:
            ++failed;
            out << "FAIL  " << check.name << ": " << outcome.reason << '\n';
            break;
        case Outcome::skipped:
            if (all) out << "SKIP  " << check.name << ": " << outcome.reason << '\n';
            break;
        }
    }
    out << passed << " passed, " << failed << " failed\n";
    return failed ? 1 : 0;
}

}  // namespace semhost
