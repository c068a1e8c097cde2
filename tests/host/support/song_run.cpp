/*
 * Takes a song to bytes, through the engine and back to events, so that a test compares only what
 * survives encoding. A step that fails throws a Failure naming it, so no caller sees a partial
 * result.
 */
#include "tests/host/support/song_run.h"

#include "host/semhost/failure.h"
#include "host/semhost/run/run_command.h"

namespace songs {

SongRun playSong(const semhost::Library& library, const smf::Song& input, const semhost::RunOptions& options) {
    std::string problem;
    std::vector<uint8_t> bytes = smf::write(input, &problem);
    // An empty vector is how write reports failure, with its reason in problem.
    if (bytes.empty()) throw semhost::Failure("the song cannot be written: " + problem);
    const semhost::InputSong song(std::move(bytes), smf::ReadOptions(), "the song");
    semhost::RunResult run = semhost::runSong(library, song, options);
    if (!run.song->ok()) throw semhost::Failure("cannot write the result: " + run.song->error());
    const smf::ReadResult read = smf::read(run.song->bytes());
    if (!read.ok) throw semhost::Failure("the result does not read back: " + read.error);
    return {read.song, std::move(run.summary)};
}

semhost::TimedSetting timedSetting(const std::string& text, const semhost::TimeMap& map) {
    semhost::TimedSetting at = semhost::parseTimedSetting(text);
    // The tick depends on the tempo and meter in map, so it is filled in after parsing.
    at.tick = semhost::settingTick(at, map);
    return at;
}

}  // namespace songs
