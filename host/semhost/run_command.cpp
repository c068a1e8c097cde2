// `semhost run` on the command line: its arguments turned into the run's
// options, the files read and written around the engine.
#include "host/semhost/run_command.h"

#include <ostream>

#include "host/semhost/command_line.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/run.h"

namespace semhost {

namespace {

smf::Song readSong(const std::string& path) {
    const smf::ReadResult read = smf::read(readWholeFile(path));
    if (!read.ok) throw Failure(path + ": byte " + std::to_string(read.errorOffset) + ": " + read.error);
    return read.song;
}

// Nothing is written unless the whole song can be.
void writeSong(const std::string& path, const smf::Song& song) {
    std::string problem;
    const std::vector<uint8_t> bytes = smf::write(song, &problem);
    if (bytes.empty()) throw Failure(path + ": cannot write the result: " + problem);
    replaceFile(path, bytes);
}

// Splits "PIN=LABEL" at the last '=': labels never hold one, pin names might.
bool splitSetting(const std::string& text, std::string& pin, std::string& label) {
    const std::size_t equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return false;
    pin = text.substr(0, equals);
    label = text.substr(equals + 1);
    return true;
}

}  // namespace

PinSetting parsePinSetting(const std::string& text) {
    PinSetting setting;
    setting.argument = "--set " + quoted(text);
    if (!splitSetting(text, setting.pin, setting.label))
        throw Failure(setting.argument + ": expected PIN=LABEL, e.g. \"Program In=6\"");
    return setting;
}

TimedSetting parseTimedSetting(const std::string& text) {
    TimedSetting setting;
    setting.argument = "--at " + quoted(text);
    const std::size_t colon = text.find(':');
    const std::string tick = colon == std::string::npos ? std::string() : text.substr(0, colon);
    if (colon == std::string::npos || !splitSetting(text.substr(colon + 1), setting.pin, setting.label))
        throw Failure(setting.argument + ": expected TICK:PIN=LABEL, e.g. \"960:Program Out=10\"");
    if (tick.empty() || tick.find_first_not_of("0123456789") != std::string::npos)
        throw Failure(setting.argument + ": tick " + quoted(tick) + " is not a number of ticks");
    uint64_t value = 0;
    for (char digit : tick) {
        value = value * 10 + static_cast<uint64_t>(digit - '0');
        if (value > UINT32_MAX) throw Failure(setting.argument + ": tick " + tick + " is beyond 32 bits");
    }
    setting.tick = static_cast<uint32_t>(value);
    return setting;
}

int runCommand(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const std::string& modulePath = arguments.positional[0];
    const std::string& inputPath = arguments.positional[1];
    const std::string& outputPath = arguments.positional[2];
    RunOptions options;
    for (const std::string& set : arguments.values("--set")) options.sets.push_back(parsePinSetting(set));
    for (const std::string& at : arguments.values("--at")) options.ats.push_back(parseTimedSetting(at));
    options.trace = arguments.has("--trace");

    const smf::Song song = readSong(inputPath);
    const std::unique_ptr<Library> library = openLibrary(modulePath);
    const RunResult result = runSong(*library, song, options);
    writeSong(outputPath, result.song);

    for (const std::string& line : result.trace) out << line << '\n';
    for (const std::string& warning : result.warnings) err << "semhost: warning: " << warning << '\n';
    return 0;
}

}  // namespace semhost
