#include "host/semhost/validate/validate.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "host/binding/binding.h"
#include "host/semhost/command_line.h"
#include "host/semhost/decimal.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/sandbox.h"
#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/report.h"
#include "host/semhost/validate/runner.h"
#include "host/text/escaping.h"

namespace semhost {

namespace {

using validate::Check;
using validate::CheckReport;
using validate::Outcome;

// A check that takes longer says how long.
constexpr double slowSeconds = 1.0;
constexpr unsigned long long repeatLimit = 1000;
// A 32-bit process has 4 GB of addresses at most.
constexpr unsigned long long memoryLimit = sizeof(void*) == 4 ? 4095 : 1 << 20;

uint32_t freshSeed() {
    std::random_device device;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return device() ^ static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(now);
}

// A name as --only and --skip take it: regardless of case, "*" any run of
// characters, "?" any one.
bool matches(const std::string& pattern, const std::string& name) {
    size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], name[n])))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matchesAny(const std::vector<std::string>& patterns, const char* name) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [name](const std::string& pattern) { return matches(pattern, name); });
}

// The checks that --only and --skip leave, in the table's order.
std::vector<Check> selectedChecks(const Arguments& arguments) {
    const std::vector<Check>& checks = validate::allChecks();
    for (const char* option : {"--only", "--skip"})
        for (const std::string& pattern : arguments.values(option))
            if (std::none_of(checks.begin(), checks.end(),
                             [&](const Check& check) { return matches(pattern, check.name); }))
                throw Failure("validate: " + std::string(option) + ": no check matches " + quoted(pattern) +
                              " (see semhost validate --list)");
    const std::vector<std::string>& only = arguments.values("--only");
    const std::vector<std::string>& skip = arguments.values("--skip");
    std::vector<Check> selected;
    for (const Check& check : checks)
        if ((only.empty() || matchesAny(only, check.name)) && !matchesAny(skip, check.name)) selected.push_back(check);
    return selected;
}

// The checks, each with what it proves, aligned.
int listChecks(const Arguments& arguments, std::ostream& out) {
    const std::vector<Check> checks = selectedChecks(arguments);
    size_t width = 0;
    for (const Check& check : checks) width = std::max(width, std::string(check.name).size());
    for (const Check& check : checks) {
        out << check.name << std::string(width + 2 - std::string(check.name).size(), ' ') << check.proves;
        if (const char* note = validate::platformNote(check.need)) out << " (skipped here: " << note << ")";
        out << '\n';
    }
    return 0;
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

// A word as a POSIX shell and cmd.exe both take it: as it is when it holds
// nothing either would read otherwise, else in double quotes.
std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-+./:,=@%\\", c);
    });
    if (plain) return word;
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The command that runs one check alone as this run ran it.
std::string repeatCommand(const validate::Options& options, const std::string& check) {
    std::string command = "semhost validate " + shellWord(options.module) + " --only \"" + check + "\"";
    if (options.timeoutSeconds != validate::Options().timeoutSeconds)
        command += " --timeout " + std::to_string(options.timeoutSeconds);
    if (options.memoryMegabytes != validate::Options().memoryMegabytes)
        command += " --memory " + std::to_string(options.memoryMegabytes);
    if (!options.saveFailing.empty()) command += " --save-failing " + shellWord(options.saveFailing);
    return command + " --seed " + std::to_string(options.seed);
}

// One line per run, and what a slow or failed run adds to it: a failed one
// ends with the command that repeats it alone.
void printRun(const std::string& name, const Outcome& outcome, bool all, std::ostream& out,
              const std::string& repeat = "") {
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
        out << "FAIL  " << name << ": " << outcome.reason << took << "; repeat alone: " << repeat << '\n';
        showOutput(outcome, out);
        break;
    case Outcome::skipped:
        if (all) out << "SKIP  " << name << ": " << outcome.reason << took << '\n';
        break;
    }
    out.flush();
}

// The selected checks on one module, reported as they end on out when text
// is wanted. Throws Failure for a file the loader refuses.
validate::Report validateModule(const validate::Options& options, const std::vector<Check>& selected, int repeat,
                                bool text, bool all, std::ostream& out) {
    validate::Report report;
    report.module = options.module;
    report.seed = options.seed;
    report.timeoutSeconds = options.timeoutSeconds;
    report.repeat = repeat;

    const auto runName = [repeat](const Check& check, int run) {
        return repeat == 1 ? std::string(check.name)
                           : std::string(check.name) + " (run " + std::to_string(run + 1) + " of " +
                                 std::to_string(repeat) + ")";
    };
    const auto runOnce = [&options, &out](const Check& check) {
        out.flush();
        Outcome outcome =
            options.inProcess ? validate::runInProcess(options, check) : validate::runIsolated(options, check);
        if (!outcome.refusal.empty())
            throw Failure(options.module + ": cannot load the module library: " + outcome.refusal);
        return outcome;
    };
    // The checks that gate the rest from the front of the table (the first
    // load) run before anything is reported, each in a child of its own: a
    // library that crashes or hangs while it loads is a failed check, and a
    // file the loader refuses is no library, reported before anything else.
    // This process never maps the library.
    std::vector<std::vector<Outcome>> gates;
    for (const Check& check : selected) {
        if (!check.gatesTheRest) break;
        gates.emplace_back();
        for (int run = 0; run < repeat; ++run) gates.back().push_back(runOnce(check));
    }

    if (text) out << "seed " << options.seed << '\n';
    std::string notRun;
    for (size_t at = 0; at < selected.size(); ++at) {
        const Check& check = selected[at];
        std::vector<Outcome> runs;
        if (at < gates.size()) {
            runs = std::move(gates[at]);
            if (text)
                for (size_t run = 0; run < runs.size(); ++run)
                    printRun(runName(check, int(run)), runs[run], all, out, repeatCommand(options, check.name));
        } else if (notRun.empty()) {
            for (int run = 0; run < repeat; ++run) {
                runs.push_back(runOnce(check));
                if (text) printRun(runName(check, run), runs.back(), all, out, repeatCommand(options, check.name));
            }
        }
        CheckReport checkReport = validate::combine(check.name, std::move(runs), notRun);
        if (checkReport.kind == Outcome::failed) checkReport.command = repeatCommand(options, check.name);
        if (checkReport.runs.empty() && text && all) out << "SKIP  " << check.name << ": " << notRun << '\n';
        if (check.gatesTheRest && checkReport.kind == Outcome::failed) notRun = check.gatesTheRest;
        report.checks.push_back(std::move(checkReport));
    }
    if (text)
        out << report.count(Outcome::passed) << " passed, " << report.count(Outcome::failed) << " failed, "
            << report.count(Outcome::skipped) << " skipped\n";
    out.flush();
    return report;
}

}  // namespace

int validateCommand(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.has("--list")) return listChecks(arguments, out);

    validate::Options options;
    uint64_t number = 0;
    if (arguments.has("--seed")) {
        if (!parseDecimal(arguments.value("--seed"), 0xFFFFFFFFull, number))
            throw Failure("--seed needs a number from 0 to 4294967295");
        options.seed = static_cast<uint32_t>(number);
        options.seedGiven = true;
    }
    if (arguments.has("--timeout")) {
        if (!parseDecimal(arguments.value("--timeout"), 3600, number) || number == 0)
            throw Failure("--timeout needs a number of seconds from 1 to 3600");
        options.timeoutSeconds = static_cast<int>(number);
    }
    if (arguments.has("--memory")) {
        if (!parseDecimal(arguments.value("--memory"), memoryLimit, number) || number < 16)
            throw Failure("--memory needs a number of megabytes from 16 to " + std::to_string(memoryLimit));
        options.memoryMegabytes = static_cast<int>(number);
    }
    options.saveFailing = arguments.value("--save-failing");
    if (arguments.has("--save-failing") && options.saveFailing.empty()) throw Failure("--save-failing needs a folder");
    options.check = arguments.value("--check");
    options.inProcess = arguments.has("--in-process");
    options.channel = arguments.value(sandbox::childOption);
    // A check's own process, started again on Windows, or run by hand.
    if (!options.check.empty()) {
        if (arguments.positional.size() != 1) throw Failure("validate: --check takes one MODULE");
        options.module = arguments.positional[0];
        return validate::serveCheck(options);
    }

    int repeat = 1;
    if (arguments.has("--repeat")) {
        if (!parseDecimal(arguments.value("--repeat"), repeatLimit, number) || number == 0)
            throw Failure("--repeat needs a number from 1 to " + std::to_string(repeatLimit));
        repeat = static_cast<int>(number);
    }
    const std::vector<Check> selected = selectedChecks(arguments);
    const bool json = arguments.has("--json");
    // Checked before any check runs, written once they all have. "-" is
    // standard output, and the text report then goes to standard error.
    std::optional<OutputFile> junit;
    const bool junitOut = isStandardStream(arguments.value("--junit"));
    if (junitOut && json) throw Failure("validate: --json and --junit - both write to standard output");
    if (arguments.has("--junit")) {
        for (const std::string& module : arguments.positional)
            junit = OutputFile::open(arguments.value("--junit"), module);
    }
    std::ostream& textOut = junitOut ? err : out;

    // Its folder checked once, as a file in it would be.
    if (!options.saveFailing.empty())
        OutputFile::open(options.saveFailing + "/" + validate::savedMessagesName("MIDI events", 0), "");
    if (!options.seedGiven) options.seed = freshSeed();
    // --quiet: the failures and the verdict only; --json: the document only.
    const bool several = arguments.positional.size() > 1;
    std::vector<validate::Report> reports;
    for (const std::string& module : arguments.positional) {
        options.module = module;
        if (several && !json) textOut << (reports.empty() ? "" : "\n") << "module " << printable(module) << '\n';
        reports.push_back(validateModule(options, selected, repeat, !json, !quiet(arguments), textOut));
    }
    if (json) out << (several ? validate::formatJson(reports) : validate::formatJson(reports.front()));
    out.flush();
    if (junit) {
        const std::string xml = validate::formatJunit(reports);
        junit->commit(std::vector<uint8_t>(xml.begin(), xml.end()));
    }
    int failed = 0;
    for (const validate::Report& report : reports) failed += report.count(Outcome::failed);
    return failed ? 1 : 0;
}

}  // namespace semhost
