/*
 * Plays one song from its files, or hands a batch to runBatch. A single run opens its outputs
 * first, then reads the song, loads the module and plays it, and commits the results last. A
 * Failure thrown before the first commit therefore leaves OUTPUT as it was. Between playing and
 * committing, the trace and JSON are checked as written and the extra songs as usable. The song
 * travels as an InputSong into runSong and comes back as writers in a RunResult, which commitSong
 * streams into the opened files.
 */
#include "host/semhost/run/run_command.h"

#include <algorithm>
#include <ostream>
#include <set>

#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/run/batch.h"
#include "host/semhost/run/report.h"
#include "host/semhost/standard_output.h"

namespace semhost {

// The bytes are moved into the song, so nothing else has to be kept while it plays. runOne passes
// mayMap as false when the input is also one of the outputs.
InputSong readSong(const std::string& path, bool strict, bool mayMap) {
    InputBytes bytes = readInputBytes(path, mayMap);
    smf::ReadOptions options;
    options.strict = strict;
    return InputSong(std::move(bytes), options, inputName(path));
}

// The writer is asked for its state before the commit begins, so a song that failed while being
// built throws without touching the file. The result of finish goes back to commit through the
// lambda.
void commitSong(const OutputFile& output, smf::Writer& song) {
    const std::string& path = output.path();
    if (!song.ok()) throw Failure(outputName(path) + ": cannot write the result: " + song.error());
    output.commit([&song](const OutputFile::Sink& sink) { return song.finish(sink); });
}

RunResult playSong(const Library& library, const RunRequest& request, const InputSong& song, std::ostream* trace,
                   const std::vector<PinDescription>* knownPins, const std::vector<OutputRequest>* outputs) {
    // optionsFor has already copied the request's own outputs; a non-null list replaces them, and
    // null keeps them. A null trace asks for none.
    RunOptions options = optionsFor(request, song);
    options.trace = trace;
    options.knownPins = knownPins;
    if (outputs) options.outputs = *outputs;
    return runSong(library, song, options);
}

std::vector<OutputFile> openOtherOutputs(const std::vector<OutputRequest>& outputs, const std::string& module,
                                         OutputFile::Sync sync) {
    std::vector<OutputFile> files;
    for (const OutputRequest& output : outputs) files.push_back(OutputFile::open(output.file, module, sync));
    return files;
}

void commitOthers(const std::vector<OutputFile>& files, RunResult& run) {
    // Files and songs are paired by index, so both lists must keep the order of the output
    // requests. The loop ends with the shorter list.
    for (std::size_t k = 0; k < files.size() && k < run.others.size(); ++k) commitSong(files[k], *run.others[k]);
}

namespace {

int runOne(const RunRequest& request, std::ostream& out, std::ostream& err) {
    const std::string& input = request.inputs[0];
    // Refused before anything is read or loaded: a read-only OUTPUT, the module itself.
    const OutputFile output = OutputFile::open(request.output, request.module);
    const std::vector<OutputFile> others = openOtherOutputs(request.outputs, request.module);
    // Two songs into one file would leave one of them.
    std::set<std::string> taken = {request.output, fileIdentity(request.output)};
    // An output is entered by name and, where it has one, by identity, so two spellings that share
    // an identity clash as two equal names do.
    for (const OutputRequest& other : request.outputs) {
        const std::string identity = fileIdentity(other.file);
        if (!taken.insert(other.file).second || (!identity.empty() && !taken.insert(identity).second))
            throw Failure(other.argument + ": " + other.file + " is the file of another output");
    }
    // Standard input gets an empty identity, which keeps alsoOutput false below. Files are
    // compared by identity, not by the path as typed.
    const std::string inputFile = isStandardStream(input) ? std::string() : fileIdentity(input);
    bool alsoOutput =
        !inputFile.empty() && !isStandardStream(request.output) && inputFile == fileIdentity(request.output);
    for (const OutputRequest& other : request.outputs)
        alsoOutput |= !inputFile.empty() && !isStandardStream(other.file) && inputFile == fileIdentity(other.file);
    const InputSong song = readSong(input, request.strict, !alsoOutput);
    const std::unique_ptr<Library> library = openLibrary(request.module);
    // With the song on standard output, what else was asked for goes beside it.
    std::ostream& report = isStandardStream(request.output) ? err : out;
    RunResult run = playSong(*library, request, song, request.trace ? &report : nullptr);
    // The trace and the summary must have got through before OUTPUT is
    // replaced: a reader that went away is an error, and an error writes no
    // OUTPUT.
    if (request.json) report << summaryJson(input, request.output, request.outputs, run.summary) << '\n';
    if (request.trace || request.json) checkWritten(report);
    // The extra songs are checked before OUTPUT is committed; otherwise a bad one would be found
    // with OUTPUT already replaced.
    for (const auto& song : run.others)
        if (!song->ok()) throw Failure("cannot write the result: " + song->error());
    commitSong(output, *run.song);
    commitOthers(others, run);

    if (!request.quiet)
        for (const std::string& warning : run.summary.warnings) err << "semhost: warning: " << oneLine(warning) << '\n';
    return 0;
}

}  // namespace

RunOptions optionsFor(const RunRequest& request, const InputSong& song) {
    RunOptions options;
    options.sets = request.sets;
    options.extend = request.extend;
    options.outputs = request.outputs;
    if (request.ats.empty()) return options;  // the song's times are walked for only when wanted
    const TimeMap& map = song.timeMap();
    const uint32_t end = song.end();
    // The setting is copied, since the request is const and its times may resolve to other ticks
    // in another song. A change exactly at the end is accepted: with the end at 1920, tick 1920
    // passes and 1921 needs --extend.
    for (TimedSetting at : request.ats) {
        at.tick = settingTick(at, map);
        if (at.tick > end && !request.extend) {
            const std::string tick = std::to_string(at.tick);
            throw Failure(
                at.timeWhere + ": " +
                (at.time == tick ? "tick " + tick + " is" : "time " + quoted(at.time) + " is tick " + tick + ",") +
                " past the end of the song at tick " + std::to_string(end) + " (--extend allows it)");
        }
        options.ats.push_back(std::move(at));
    }
    return options;
}

void checkSettings(const Library& library, const RunRequest& request) {
    smf::Writer empty(1, 480, 1);
    empty.endAt(0, 0);
    const InputSong song(empty.bytes(), smf::ReadOptions(), "the song");
    RunOptions options;
    // The settings bypass optionsFor on purpose: this song ends at tick 0, so its end check would
    // refuse later times that are fine in a real song. The result is dropped, as what counts is
    // whether runSong throws.
    options.sets = request.sets;
    options.ats = request.ats;  // every one at tick 0
    options.outputs = request.outputs;
    runSong(library, song, options);
}

int runCommand(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const RunRequest request = parseRequest(arguments);
    return request.batch ? runBatch(request, out, err) : runOne(request, out, err);
}

}  // namespace semhost
