/*
 * Gathers the pin settings of a run and fits them to a song. mergeSettings appends what the files
 * and then the command line give, keeping that order since later settings win. optionsFor then
 * resolves the timed ones against one song's TimeMap through settingTick, while checkSettings
 * tries them all on an empty song without resolving them.
 */
#include "host/semhost/run/run_request.h"

#include <algorithm>
#include <optional>

#include "host/semhost/command_line.h"
#include "host/semhost/failure.h"
#include "host/semhost/run/run_command.h"
#include "host/semhost/run/settings_file.h"

namespace semhost {

void mergeSettings(const Arguments& arguments, RunRequest& request) {
    // In the order given: a later file's settings are written after an
    // earlier one's, and its changes at a tick made after them.
    const std::vector<std::string>& settingsFiles = arguments.values("--settings");
    // Counted before the first file is read, so a second "-" is refused without using up standard
    // input.
    if (std::count_if(settingsFiles.begin(), settingsFiles.end(), isStandardStream) > 1)
        throw Failure("--settings -: standard input can be read once");
    for (const std::string& file : settingsFiles) {
        if (isStandardStream(file) && std::any_of(request.inputs.begin(), request.inputs.end(), isStandardStream))
            throw Failure("--settings -: standard input is INPUT.mid already");
        const SettingsFile settings = readSettingsFile(file);
        // The settings are copied out of the const file and trimmed, so " Program In " in a file
        // names the same pin as on the command line.
        for (PinSetting set : settings.sets) {
            set.pin = trimmed(set.pin);
            set.label = trimmed(set.label);
            request.sets.push_back(std::move(set));
        }
        for (TimedSetting at : settings.ats) {
            at.pin = trimmed(at.pin);
            at.label = trimmed(at.label);
            request.ats.push_back(std::move(at));
        }
    }
    // Appended after the files' settings, so --set overrides a file's value for the same pin.
    for (const std::string& set : arguments.values("--set")) request.sets.push_back(parsePinSetting(set));
    for (const std::string& at : arguments.values("--at")) request.ats.push_back(parseTimedSetting(at));
}

uint32_t settingTick(const TimedSetting& at, const TimeMap& map) {
    std::string error;
    const std::optional<uint32_t> tick = songTick(at.time, map, error);
    // songTick reports a time it cannot place by returning nothing and filling error; timeWhere
    // puts the argument or the file's item before it.
    if (!tick) throw Failure(at.timeWhere + ": " + error);
    return *tick;
}

RunOptions optionsFor(const RunRequest& request, const InputSong& song) {
    RunOptions options;
    options.sets = request.sets;
    options.extend = request.extend;
    if (request.ats.empty()) return options;  // the song's times are walked for only when wanted
    const TimeMap& map = song.timeMap();
    const uint32_t end = song.end();
    for (TimedSetting at : request.ats) {
        at.tick = settingTick(at, map);
        if (at.tick > end && !request.extend) {
            const std::string tick = std::to_string(at.tick);
            // The wording depends on how the time was given. With an end at 1920, the time "2000"
            // reads "tick 2000 is past the end", while a time in another form is quoted first and
            // then given as its tick.
            throw Failure(
                at.timeWhere + ": " +
                (at.time == tick ? "tick " + tick + " is" : "time " + quoted(at.time) + " is tick " + tick + ",") +
                " past the end of the song at tick " + std::to_string(end) + " (--extend allows it)");
        }
        options.ats.push_back(std::move(at));
    }
    return options;
}

// Throws what runSong throws for a wrong pin or value and otherwise has no result.
void checkSettings(const Library& library, const RunRequest& request) {
    smf::Writer empty(1, 480, 1);
    empty.endAt(0, 0);
    const InputSong song(empty.bytes(), smf::ReadOptions(), "the song");
    RunOptions options;
    options.sets = request.sets;
    options.ats = request.ats;  // every one at tick 0
    runSong(library, song, options);
}

}  // namespace semhost
