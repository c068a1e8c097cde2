// What one validate run found, and the machine-readable forms of it: a JSON
// document and JUnit XML, each with the seed that repeats the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/semhost/validate/runner.h"

namespace semhost::validate {

// One check over all its runs: failed when any run failed, skipped when every
// run was (or when it could not run at all), passed otherwise.
struct CheckReport {
    std::string name;
    Outcome::Kind kind = Outcome::passed;
    std::string reason;   // the first failed run's, or the skip's
    std::string command;  // for a failed check: the command that runs it alone
    std::vector<Outcome> runs;

    double seconds() const;
};

// The runs of one check as one result; runs may be empty when why says it did
// not run.
CheckReport combine(const std::string& name, std::vector<Outcome> runs, const std::string& why = "");

struct Report {
    std::string module;
    uint32_t seed = 0;
    int timeoutSeconds = 0;
    int repeat = 1;
    std::vector<CheckReport> checks;

    int count(Outcome::Kind kind) const;
};

// {"seed": N, "module": ..., "checks": [{"name", "result": "pass" | "fail" |
// "skip", "reason", "seconds", "runs": [...], and for a failed one "command"}],
// "passed", "failed", "skipped"}
std::string formatJson(const Report& report);
// Several modules: {"modules": [each as above], "passed", "failed", "skipped"}
std::string formatJson(const std::vector<Report>& reports);

// One testsuite "semhost validate" per module, its seed and module as
// properties, one testcase per check with a failure or skipped element that
// holds the reason.
std::string formatJunit(const std::vector<Report>& reports);

}  // namespace semhost::validate
