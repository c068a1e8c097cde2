/*
 * Turns the parsed command line into the RunRequest that a single song or a batch is played from.
 * Numbers and PIN=FILE pairs are checked on the way, and the first bad one throws Failure quoting
 * it as written. Settings are merged last, once the inputs are known.
 */
#include "host/semhost/run/arguments.h"

#include <algorithm>
#include <thread>

#include "host/semhost/command_line.h"
#include "host/semhost/decimal.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"

namespace semhost {

namespace {

constexpr unsigned maxJobs = 1024;

// "00004" gives 4, while "000004" is refused for its length and "0" for its value.
unsigned parseJobs(const std::string& text) {
    uint64_t number = 0;
    // Five characters at most, leading zeros and all, as -j has always taken.
    if (text.size() > 5 || !parseDecimal(text, maxJobs, number) || number == 0)
        throw Failure("-j " + quoted(text) + ": expected a number of files at a time, from 1 to " +
                      std::to_string(maxJobs));
    return static_cast<unsigned>(number);
}

}  // namespace

OutputRequest parseOutputRequest(const std::string& text) {
    OutputRequest output;
    // Besides messages, runBatch matches each song's files to their option by this text, so copies
    // must keep it unchanged.
    output.argument = "--output " + quoted(text);
    const std::size_t equals = text.find('=');
    // "2=a=b.mid" gives pin "2" and file "a=b.mid"; without '=' both stay empty and are refused
    // below.
    if (equals != std::string::npos) {
        output.pin = trimmed(text.substr(0, equals));
        output.file = text.substr(equals + 1);
    }
    if (output.pin.empty() || output.file.empty())
        throw Failure(output.argument +
                      ": expected PIN=FILE, a MIDI output of the module and where its song goes, "
                      "e.g. \"High Out=high.mid\" or \"2=high.mid\"");
    // Standard output takes one song, OUTPUT's, or the reports.
    if (isStandardStream(output.file))
        throw Failure(output.argument + ": standard output (\"-\") takes no second song; name a file");
    return output;
}

RunRequest parseRequest(const Arguments& arguments) {
    RunRequest request;
    const std::vector<std::string>& words = arguments.positional;
    // Indexed unchecked: the caller must ensure a module, plus an input and output when --out-dir
    // is absent.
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
        // hardware_concurrency() may return 0 when the count is unknown; that becomes one job.
        request.jobs = std::max(1u, std::thread::hardware_concurrency());
    }
    for (const std::string& output : arguments.values("--output"))
        request.outputs.push_back(parseOutputRequest(output));
    // Needs request.inputs filled; a batch's "-" passes here and is refused in batchNames.
    mergeSettings(arguments, request, std::any_of(request.inputs.begin(), request.inputs.end(), isStandardStream));
    return request;
}

}  // namespace semhost
