/*
 * Turns the command line's words and options into a RunRequest, throwing a Failure that quotes the
 * argument at fault. The mode is settled first, because --out-dir decides whether the words after
 * the module are all inputs or one input and one output. The settings are merged last, once the
 * inputs are known.
 */
#include "host/semhost/run/run_request.h"

#include <algorithm>
#include <thread>

#include "host/semhost/command_line.h"
#include "host/semhost/decimal.h"
#include "host/semhost/failure.h"
#include "host/semhost/run/run_command.h"

namespace semhost {

namespace {

constexpr unsigned maxJobs = 1024;

// Splits "PIN=LABEL" at the last '=': labels never hold one, pin names might.
bool splitSetting(const std::string& text, std::string& pin, std::string& label) {
    // "A=B=6" gives the pin "A=B" and the label "6". Blanks around either part are dropped before
    // the test for emptiness, so " =6" is refused.
    const std::size_t equals = text.rfind('=');
    if (equals == std::string::npos) return false;
    pin = trimmed(text.substr(0, equals));
    label = trimmed(text.substr(equals + 1));
    return !pin.empty() && !label.empty();
}

// "00016" has five characters and is 16 jobs, while "000016" is refused for its length alone.
unsigned parseJobs(const std::string& text) {
    uint64_t number = 0;
    // Five characters at most, leading zeros and all, as -j has always taken.
    if (text.size() > 5 || !parseDecimal(text, maxJobs, number) || number == 0)
        throw Failure("-j " + quoted(text) + ": expected a number of files at a time, from 1 to " +
                      std::to_string(maxJobs));
    return static_cast<unsigned>(number);
}

}  // namespace

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    // A character other than a blank is known to exist here, so the search from the end finds one
    // too.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

TimedSetting parseTimedSetting(const std::string& text) {
    TimedSetting at;
    // On the command line the whole argument stands for both places; a settings file can name the
    // time apart from its item.
    at.argument = at.timeWhere = "--at " + quoted(text);
    std::string setting;
    if (!splitTimedSetting(text, at.time, setting) || !splitSetting(setting, at.pin, at.label))
        throw Failure(at.argument +
                      ": expected TIME:PIN=LABEL, TIME in ticks, as BAR:BEAT[:TICK] or in seconds, e.g. "
                      "\"1920:Program Out=10\", \"2:1:Program Out=10\" or \"12.5s:Channel=2\"");
    return at;
}

PinSetting parsePinSetting(const std::string& text) {
    PinSetting setting;
    setting.argument = "--set " + quoted(text);
    if (!splitSetting(text, setting.pin, setting.label))
        throw Failure(setting.argument + ": expected PIN=LABEL, e.g. \"Program In=6\" or \"3=6\"");
    return setting;
}

RunRequest parseRequest(const Arguments& arguments) {
    RunRequest request;
    const std::vector<std::string>& words = arguments.positional;
    // The words are indexed without a check of their number: the caller must have made sure of a
    // module, and of an input and an output when there is no --out-dir.
    request.module = words[0];
    request.batch = arguments.has("--out-dir");
    if (request.batch) {
        request.outDir = arguments.value("--out-dir");
        if (request.outDir.empty()) throw Failure("--out-dir needs a directory");
        request.inputs.assign(words.begin() + 1, words.end());
    } else {
        request.inputs = {words[1]};
        request.output = words[2];
    }
    request.trace = arguments.has("--trace");
    request.json = arguments.has("--json");
    request.extend = arguments.has("--extend");
    request.strict = arguments.has("--strict");
    request.quiet = quiet(arguments);
    if (arguments.has("-j")) {
        request.jobs = parseJobs(arguments.value("-j"));
    } else {
        // hardware_concurrency may return 0 when the number is not known, and then one job is
        // used.
        request.jobs = std::max(1u, std::thread::hardware_concurrency());
    }
    // This has to follow the inputs, which mergeSettings searches for standard input.
    mergeSettings(arguments, request);
    return request;
}

}  // namespace semhost
