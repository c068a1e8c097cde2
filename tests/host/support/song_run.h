// A song held as objects played through the engine (semhost::runSong): the
// song written, played from its bytes, and the result read back, for tests
// that compare events.
#pragma once

#include <string>

#include "host/semhost/run/engine.h"
#include "host/semhost/run/song_time.h"
#include "tests/host/support/song.h"

namespace songs {

struct SongRun {
    smf::Song song;
    semhost::RunSummary summary;
};

// Throws semhost::Failure as runSong does, and for a song that cannot be
// written or a result that does not read back.
SongRun playSong(const semhost::Library& library, const smf::Song& input, const semhost::RunOptions& options);

// An --at as the command line gives it, its time resolved along map (by
// default 480 ticks per quarter note, 4/4, 120 beats per minute).
semhost::TimedSetting timedSetting(const std::string& text, const semhost::TimeMap& map = semhost::TimeMap());

}  // namespace songs
