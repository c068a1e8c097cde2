/*
 * Gathers the settings of a run from files and arguments, and turns them into the options a song
 * is played with. mergeSettings fills the request once; optionsFor then runs for each song, using
 * resolveTime to place the timed changes along that song's map. checkSettings tries pins and
 * labels with no real song, so it can come before any is read.
 */
#include "host/semhost/run_request.h"

#include <algorithm>
#include <optional>

#include "host/semhost/command_line.h"
#include "host/semhost/failure.h"
#include "host/semhost/run_command.h"
#include "host/semhost/settings_file.h"

namespace semhost {

void mergeSettings(const Arguments& arguments, RunRequest& request) {
    // In the order given: a later file's settings are written after an
    // earlier one's, and its changes at a tick made after them.
    const std::vector<std::string>& settingsFiles = arguments.values("--settings");
    // Looks at all the names before reading one, because standard input cannot be read a second
    // time.
    if (std::count_if(settingsFiles.begin(), settingsFiles.end(), isStandardStream) > 1)
        throw Failure("--settings -: standard input can be read once");
    for (const std::string& file : settingsFiles) {
        if (isStandardStream(file) && std::any_of(request.inputs.begin(), request.inputs.end(), isStandardStream))
            throw Failure("--settings -: standard input is INPUT.mid already");
        const SettingsFile settings = readSettingsFile(file);
        for (const SettingsFile::Set& set : settings.sets)
            request.sets.push_back({set.where, trimmed(set.pin), trimmed(set.label)});
        for (const SettingsFile::At& at : settings.ats)
            request.ats.push_back({at.where, at.where + ".time", at.time, trimmed(at.pin), trimmed(at.label)});
    }
    // Arguments are added behind the files' settings, and so come after them in order.
    for (const std::string& set : arguments.values("--set")) request.sets.push_back(parsePinSetting(set));
    for (const std::string& at : arguments.values("--at")) request.ats.push_back(parseTimedText(at));
}

TimedSetting resolveTime(const TimedText& at, const TimeMap& map) {
    std::string error;
    const std::optional<uint32_t> tick = songTick(at.time, map, error);
    // The message points at the time itself, for instance the .time member of an entry in a
    // settings file.
    if (!tick) throw Failure(at.timeWhere + ": " + error);
    TimedSetting setting;
    setting.argument = at.argument;
    setting.tick = *tick;
    setting.pin = at.pin;
    setting.label = at.label;
    return setting;
}

RunOptions optionsFor(const RunRequest& request, const InputSong& song) {
    RunOptions options;
    options.sets = request.sets;
    options.extend = request.extend;
    if (request.ats.empty()) return options;  // the song's times are walked for only when wanted
    const TimeMap& map = song.timeMap();
    const uint32_t end = song.end();
    for (const TimedText& at : request.ats) {
        TimedSetting setting = resolveTime(at, map);
        // The end tick itself is allowed; only later ones need --extend.
        if (setting.tick > end && !request.extend) {
            const std::string tick = std::to_string(setting.tick);
            throw Failure(
                at.timeWhere + ": " +
                (at.time == tick ? "tick " + tick + " is" : "time " + quoted(at.time) + " is tick " + tick + ",") +
                " past the end of the song at tick " + std::to_string(end) + " (--extend allows it)");
        }
        options.ats.push_back(std::move(setting));
    }
    return options;
}

// Checked on an empty song.
void checkSettings(const Library& library, const RunRequest& request) {
    // Passes if runSong does not throw; the result is dropped. Ticks are left unset, since without
    // a song a time cannot be resolved, so errors in times first show up in optionsFor.
    smf::Song empty;
    empty.tracks.resize(1);
    RunOptions options;
    options.sets = request.sets;
    for (const TimedText& at : request.ats) {
        TimedSetting setting;
        setting.argument = at.argument;
        setting.pin = at.pin;
        setting.label = at.label;
        options.ats.push_back(setting);
    }
    runSong(library, empty, options);
}

}  // namespace semhost
