#include "host/semhost/run/run_command.h"

#include <algorithm>
#include <ostream>

#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/run/run_request.h"

namespace semhost {

InputSong readSong(const std::string& path, bool strict, bool mayMap) {
    InputBytes bytes = readInputBytes(path, mayMap);
    smf::ReadOptions options;
    options.strict = strict;
    return InputSong(std::move(bytes), options, inputName(path));
}

void commitSong(const OutputFile& output, smf::Writer& song) {
    const std::string& path = output.path();
    if (!song.ok()) throw Failure(outputName(path) + ": cannot write the result: " + song.error());
    output.commit([&song](const OutputFile::Sink& sink) { return song.finish(sink); });
}

RunResult playSong(const Library& library, const RunRequest& request, const InputSong& song, std::ostream* trace,
                   const std::vector<PinDescription>* knownPins) {
    RunOptions options = optionsFor(request, song);
    options.trace = trace;
    options.knownPins = knownPins;
    return runSong(library, song, options);
}

namespace {

int runOne(const RunRequest& request, std::ostream& out, std::ostream& err) {
    const std::string& input = request.inputs[0];
    // Refused before anything is read or loaded: a read-only OUTPUT, the module itself.
    const OutputFile output = OutputFile::open(request.output, request.module);
    const std::string inputFile = isStandardStream(input) ? std::string() : fileIdentity(input);
    const bool alsoOutput =
        !inputFile.empty() && !isStandardStream(request.output) && inputFile == fileIdentity(request.output);
    const InputSong song = readSong(input, request.strict, !alsoOutput);
    const std::unique_ptr<Library> library = openLibrary(request.module);
    // With the song on standard output, what else was asked for goes beside it.
    std::ostream& report = isStandardStream(request.output) ? err : out;
    const RunResult run = playSong(*library, request, song, request.trace ? &report : nullptr);
    commitSong(output, *run.song);

    if (request.json) report << summaryJson(input, request.output, run.summary) << '\n';
    if (!request.quiet)
        for (const std::string& warning : run.summary.warnings) err << "semhost: warning: " << warning << '\n';
    return 0;
}

}  // namespace

int runCommand(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const RunRequest request = parseRequest(arguments);
    return request.batch ? runBatch(request, out, err) : runOne(request, out, err);
}

}  // namespace semhost
