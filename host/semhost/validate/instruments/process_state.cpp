/*
 * Keeps one snapshot of the process's state and holds later readings against it. The snapshot must
 * come first: a comparison made before it finds nothing. A comparison that leaves out the
 * libraries weighs the digest first and reads the parts whole only when it differs. The
 * differences are joined into a single text for noteFault, and after that comparisons stay silent
 * until a new snapshot is taken.
 */
#include "host/semhost/validate/instruments/process_state.h"

#include <algorithm>
#include <mutex>

#include "host/semhost/validate/instruments/faults.h"
#include "host/text/escaping.h"

namespace semhost::validate {

namespace {

std::mutex stateLock;
std::vector<StatePart> remembered;
bool rememberedLibraries = false;
// One finding a check: what a module left changed stays so for every later
// life, which would only repeat it.
bool changeNamed = false;
uint64_t rememberedDigest = 0;

// At most this much of a value is shown: an environment is long.
std::string shown(const std::string& value) {
    // Bytes counted before printable runs: a value of 200 bytes shows its first 160 and "...".
    constexpr size_t limit = 160;
    const std::string text = value.size() > limit ? value.substr(0, limit) + "..." : value;
    return "\"" + printable(text) + "\"";
}

bool isLibrary(const StatePart& part) { return part.name == "library"; }
bool isVariable(const StatePart& part) { return part.name == "environment"; }
// The search for '=' starts at index 1 because Windows keeps entries whose name begins with one:
// "=C:=C:\dir" is the variable "=C:" with the value "C:\dir". An entry without a later '=' is all
// name.
std::string variableName(const StatePart& part) { return part.value.substr(0, part.value.find('=', 1)); }
std::string variableValue(const StatePart& part) {
    const size_t equals = part.value.find('=', 1);
    return equals == std::string::npos ? "" : part.value.substr(equals + 1);
}

// The environment's changes, by variable.
void compareEnvironment(const std::vector<StatePart>& old, const std::vector<StatePart>& now,
                        std::vector<std::string>& changes) {
    const auto find = [](const std::vector<StatePart>& parts, const std::string& name) {
        return std::find_if(parts.begin(), parts.end(),
                            [&](const StatePart& part) { return isVariable(part) && variableName(part) == name; });
    };
    for (const StatePart& part : now) {
        if (!isVariable(part)) continue;
        const auto before = find(old, variableName(part));
        if (before == old.end())
            changes.push_back("the environment variable " + variableName(part) + " is set to " +
                              shown(variableValue(part)) + " (it was not set)");
        else if (before->value != part.value)
            changes.push_back("the environment variable " + variableName(part) + " is " + shown(variableValue(part)) +
                              " (it was " + shown(variableValue(*before)) + ")");
    }
    // The first pass goes through the present variables and so cannot see a removed one; this pass
    // finds those.
    for (const StatePart& part : old)
        if (isVariable(part) && find(now, variableName(part)) == now.end())
            changes.push_back("the environment variable " + variableName(part) + " is not set (it was " +
                              shown(variableValue(part)) + ")");
}

}  // namespace

void rememberProcessState() {
    const uint64_t digest = processStateDigest();
    std::vector<StatePart> now = readProcessState(true);
    const std::lock_guard<std::mutex> hold(stateLock);
    remembered = std::move(now);
    rememberedLibraries = true;
    changeNamed = false;
    rememberedDigest = digest;
}

void compareProcessState(const std::string& when, bool libraries) {
    // The digest leaves the libraries out, so an equal digest settles nothing when they are asked
    // for.
    if (!libraries && processStateDigest() == rememberedDigest) return;
    const std::vector<StatePart> now = readProcessState(libraries);
    const std::lock_guard<std::mutex> hold(stateLock);
    if (!rememberedLibraries || changeNamed) return;
    std::vector<std::string> changes;
    for (const StatePart& part : now) {
        if (isLibrary(part)) {
            // Every library part has the same name, so the path in the value is what identifies
            // it.
            const bool known = std::any_of(remembered.begin(), remembered.end(), [&](const StatePart& old) {
                return isLibrary(old) && old.value == part.value;
            });
            if (!known) changes.push_back("the library " + shown(part.value) + " is loaded (it was not)");
            continue;
        }
        if (isVariable(part)) continue;
        const auto old = std::find_if(remembered.begin(), remembered.end(),
                                      [&](const StatePart& known) { return known.name == part.name; });
        // A part can have no old value to weigh, such as the locale of a C library that was loaded
        // after the snapshot on Windows.
        if (old == remembered.end()) continue;
        if (old->value != part.value)
            changes.push_back(part.name + " is " + shown(part.value) + " (it was " + shown(old->value) + ")");
    }
    compareEnvironment(remembered, now, changes);
    if (changes.empty()) return;
    std::string text = "process-wide state left changed " + when + ": ";
    for (size_t i = 0; i < changes.size(); ++i) text += (i ? "; " : "") + changes[i];
    noteFault(text);
    // Reached only with a finding: a comparison without one leaves the later ones live.
    changeNamed = true;
}

}  // namespace semhost::validate
