#include "host/semhost/run_command.h"

#include <algorithm>
#include <ostream>

#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/run_request.h"

namespace semhost {

namespace {

constexpr uint8_t metaTempo = 0x51;
constexpr uint8_t metaTimeSignature = 0x58;

}  // namespace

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

TimedSetting parseTimedSetting(const std::string& text, const TimeMap& map) {
    return resolveTime(parseTimedText(text), map);
}

TimeMap timeMapOf(const smf::Song& song) {
    TimeMap map;
    map.division = song.division;
    const std::size_t tracks = song.format == 2 ? std::min<std::size_t>(song.tracks.size(), 1) : song.tracks.size();
    for (std::size_t t = 0; t < tracks; ++t)
        for (const smf::Event& event : song.tracks[t].events) {
            if (event.kind != smf::Event::Kind::meta || event.data.empty()) continue;
            const std::vector<uint8_t>& d = event.data;
            if (d[0] == metaTempo && d.size() >= 4)
                map.tempos.push_back({event.tick, uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]});
            else if (d[0] == metaTimeSignature && d.size() >= 3)
                map.timeSignatures.push_back({event.tick, d[1], d[2]});
        }
    return map;
}

uint32_t songEnd(const smf::Song& song) {
    uint32_t end = 0;
    for (const smf::Track& track : song.tracks) {
        end = std::max(end, track.endTick);
        if (!track.events.empty()) end = std::max(end, track.events.back().tick);
    }
    return end;
}

int runCommand(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const RunRequest request = parseRequest(arguments);
    return request.batch ? runBatch(request, out, err) : runOne(request, out, err);
}

}  // namespace semhost
