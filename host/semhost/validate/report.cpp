/*
 * Folds the repeated runs of a check into one result and writes finished reports as JSON or JUnit
 * XML. combine settles a check's kind and reason; the formatters take both as they find them and
 * never work them out again from the runs. Both formats count through totals, so their numbers
 * agree. From there document builds the JSON for one module and testsuite the XML, and the public
 * functions wrap these for one module or several. Nothing is shared between calls, so no order is
 * needed beyond filling the reports first.
 */
#include "host/semhost/validate/report.h"

#include <cstdio>

#include "host/binding/binding.h"
#include "host/semhost/json.h"
#include "host/text/escaping.h"

namespace semhost::validate {

namespace {

const char* resultName(Outcome::Kind kind) {
    switch (kind) {
    case Outcome::passed: return "pass";
    case Outcome::failed: return "fail";
    case Outcome::skipped: return "skip";
    }
    // Reached only by a value outside the three kinds, which then reads as a failure and not as a
    // pass.
    return "fail";
}

std::string fixed3(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Seconds as JSON numbers: to the millisecond, as the text report rounds.
double rounded(double seconds) { return double(static_cast<long long>(seconds * 1000 + 0.5)) / 1000; }

// Text for XML 1.0: well-formed UTF-8 kept, the markup characters as
// entities, and what XML cannot hold (controls, stray bytes) as "\xNN".
std::string xmlText(const std::string& bytes, bool keepLineBreaks = false) {
    return escapeBytes(bytes, [keepLineBreaks](std::string& out, unsigned char c) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // A raw line break is kept only in element text: inside an attribute an XML parser
            // would turn it into a space, so there it becomes a visible escape. A carriage return
            // is escaped in both places.
            if ((c == '\n' && keepLineBreaks) || c == '\t' || (c >= 0x20 && c < 0x7F))
                out += static_cast<char>(c);
            else
                appendHexEscape(out, c);
        }
    });
}

}  // namespace

double CheckReport::seconds() const {
    double total = 0;
    for (const Outcome& run : runs) total += run.seconds;
    return total;
}

// With no runs the check is skipped and why is its reason; with runs, why is ignored.
CheckReport combine(const std::string& name, std::vector<Outcome> runs, const std::string& why) {
    CheckReport check;
    check.name = name;
    check.runs = std::move(runs);
    if (check.runs.empty()) {
        check.kind = Outcome::skipped;
        check.reason = why;
        return check;
    }
    bool anyPassed = false;
    for (size_t i = 0; i < check.runs.size(); ++i) {
        const Outcome& run = check.runs[i];
        if (run.kind == Outcome::failed) {
            check.kind = Outcome::failed;
            // The run is named, counting from 1, only when there were several: a failure in the
            // second of three reads "run 2 of 3: ...", a lone run keeps its reason unchanged.
            check.reason = check.runs.size() > 1 ? "run " + std::to_string(i + 1) + " of " +
                                                       std::to_string(check.runs.size()) + ": " + run.reason
                                                 : run.reason;
            // The first failure decides, whatever passed or was skipped before it, and later runs
            // are not looked at.
            return check;
        }
        if (run.kind == Outcome::passed) anyPassed = true;
        // Holds the first skip reason that is not empty, in case no run passes.
        if (run.kind == Outcome::skipped && check.reason.empty()) check.reason = run.reason;
    }
    check.kind = anyPassed ? Outcome::passed : Outcome::skipped;
    // One pass outweighs the skips: a skip and then a pass give passed, and the reason kept from
    // the skip must go.
    if (anyPassed) check.reason.clear();
    return check;
}

int Report::count(Outcome::Kind kind) const {
    int total = 0;
    for (const CheckReport& check : checks) total += check.kind == kind;
    return total;
}

namespace {

// What a report or several count, as every form of it shows them.
struct Totals {
    // Checks, not runs: a check run five times counts once here, though its time covers all five.
    size_t tests = 0;
    int passed = 0, failed = 0, skipped = 0;
    double seconds = 0;

    // Seconds are added unrounded, so that rounding happens once, when the sum is written.
    Totals& operator+=(const Totals& more) {
        tests += more.tests;
        passed += more.passed;
        failed += more.failed;
        skipped += more.skipped;
        seconds += more.seconds;
        return *this;
    }
};

Totals totals(const Report& report) {
    Totals counted;
    counted.tests = report.checks.size();
    counted.passed = report.count(Outcome::passed);
    counted.failed = report.count(Outcome::failed);
    counted.skipped = report.count(Outcome::skipped);
    for (const CheckReport& check : report.checks) counted.seconds += check.seconds();
    return counted;
}

Json document(const Report& report) {
    const Totals counted = totals(report);
    Json checks = Json::array();
    for (const CheckReport& check : report.checks) {
        Json runs = Json::array();
        for (const Outcome& run : check.runs) {
            Json entry = {{"result", resultName(run.kind)}, {"reason", run.reason}, {"seconds", rounded(run.seconds)}};
            // Output dropped is worth an entry even when no text was kept, so either one brings in
            // both fields.
            if (run.kind == Outcome::failed && (!run.output.empty() || run.outputDropped)) {
                entry["output"] = run.output;
                entry["outputDropped"] = run.outputDropped;
            }
            runs.push_back(std::move(entry));
        }
        // The check's time is rounded from the exact sum and may differ from its runs' rounded
        // times added up: three runs of 0.0004 s show 0 each, but 0.001 together.
        Json entry = {{"name", check.name},
                      {"result", resultName(check.kind)},
                      {"reason", check.reason},
                      {"seconds", rounded(check.seconds())},
                      {"runs", std::move(runs)}};
        if (!check.command.empty()) entry["command"] = check.command;
        checks.push_back(std::move(entry));
    }
    return {{"seed", report.seed},      {"module", report.module},     {"timeout", report.timeoutSeconds},
            {"repeat", report.repeat},  {"checks", std::move(checks)}, {"passed", counted.passed},
            {"failed", counted.failed}, {"skipped", counted.skipped}};
}

std::string dumped(const Json& json) { return jsonText(json) + "\n"; }

const char* const suite = "semhost validate";

// The attributes a testsuite and the testsuites around them share.
std::string counts(const Totals& counted) {
    // Outcomes have no kind for an error apart from a failure, so errors is fixed at 0.
    return "tests=\"" + std::to_string(counted.tests) + "\" failures=\"" + std::to_string(counted.failed) +
           "\" errors=\"0\" skipped=\"" + std::to_string(counted.skipped) + "\" time=\"" + fixed3(counted.seconds) +
           "\"";
}

std::string testsuite(const Report& report) {
    std::string out = "  <testsuite name=\"" + std::string(suite) + "\" " + counts(totals(report)) + ">\n";
    out += "    <properties>\n";
    out += "      <property name=\"seed\" value=\"" + std::to_string(report.seed) + "\"/>\n";
    out += "      <property name=\"module\" value=\"" + xmlText(report.module) + "\"/>\n";
    out += "      <property name=\"timeout\" value=\"" + std::to_string(report.timeoutSeconds) + "\"/>\n";
    out += "      <property name=\"repeat\" value=\"" + std::to_string(report.repeat) + "\"/>\n";
    out += "    </properties>\n";
    for (const CheckReport& check : report.checks) {
        out += "    <testcase name=\"" + xmlText(check.name) + "\" classname=\"" + suite + "\" time=\"" +
               fixed3(check.seconds()) + "\"";
        // A pass closes its own element here; the closing tag at the loop's end serves only skips
        // and failures.
        if (check.kind == Outcome::passed) {
            out += "/>\n";
            continue;
        }
        out += ">\n";
        if (check.kind == Outcome::skipped) {
            out += "      <skipped message=\"" + xmlText(check.reason) + "\"/>\n";
        } else {
            std::string detail = check.reason;
            // Takes the output of the first failed run that has some, which may be a later run
            // than the one the reason names.
            for (const Outcome& run : check.runs)
                if (run.kind == Outcome::failed && !run.output.empty()) {
                    detail += "\n" + run.output;
                    break;
                }
            // The message attribute holds the reason alone, its line breaks escaped; the element's
            // text repeats it with the output and keeps the lines.
            out += "      <failure message=\"" + xmlText(check.reason) + "\" type=\"failed\">" + xmlText(detail, true) +
                   "</failure>\n";
        }
        out += "    </testcase>\n";
    }
    out += "  </testsuite>\n";
    return out;
}

}  // namespace

std::string formatJson(const Report& report) { return dumped(document(report)); }

// An empty list still gives a whole document, with no modules and zero counts.
std::string formatJson(const std::vector<Report>& reports) {
    Json modules = Json::array();
    Totals all;
    for (const Report& report : reports) {
        modules.push_back(document(report));
        all += totals(report);
    }
    return dumped(
        {{"modules", std::move(modules)}, {"passed", all.passed}, {"failed", all.failed}, {"skipped", all.skipped}});
}

std::string formatJunit(const std::vector<Report>& reports) {
    Totals all;
    // Collected apart because the enclosing element's opening tag carries the totals, known only
    // after the last report.
    std::string suites;
    for (const Report& report : reports) {
        all += totals(report);
        suites += testsuite(report);
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + std::string(suite) + "\" " +
           counts(all) + ">\n" + suites + "</testsuites>\n";
}

}  // namespace semhost::validate
