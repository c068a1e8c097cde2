// What `semhost run` was asked to do, and the parts of the command that
// share it: the arguments (run_request.cpp), the settings they give merged
// for each song (run_settings.cpp), one song's files (run_command.cpp),
// batches (batch.cpp) and the summaries as JSON (run_json.cpp).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "host/semhost/files.h"
#include "host/semhost/run/run.h"
#include "host/semhost/run/song_time.h"

namespace semhost {

class Arguments;

// Everything `run` was asked to do, checked before any file is touched.
struct RunRequest {
    std::string module;
    std::vector<std::string> inputs;
    std::string output;  // one song
    std::string outDir;  // a batch
    bool batch = false;
    std::vector<PinSetting> sets;
    std::vector<TimedSetting> ats;  // their ticks resolved for each song
    bool trace = false, json = false, extend = false, quiet = false, strict = false;
    unsigned jobs = 1;
};

// ---- The arguments (run_request.cpp) ----------------------------------

RunRequest parseRequest(const Arguments& arguments);

// "  text " without the spaces and tabs around it.
std::string trimmed(const std::string& text);

// ---- The settings merged (run_settings.cpp) ----------------------------

// Adds what --settings files, --set and --at give, in that order, to the
// request: a later setting of a pin wins, and of changes at one tick the
// later is made after the earlier.
void mergeSettings(const Arguments& arguments, RunRequest& request);

// The run's options for this song: every time a tick along its map, and
// none past its end unless --extend.
RunOptions optionsFor(const RunRequest& request, const InputSong& song);

// Pins and labels are the same for every song of a batch: a wrong one is
// one error for the whole batch, found on an empty song (one track, ending
// at once) before any plays.
void checkSettings(const Library& library, const RunRequest& request);

// ---- One song's files (run_command.cpp) --------------------------------

InputSong readSong(const std::string& path, bool strict, bool mayMap = true);

// Nothing is written unless the whole song can be; it streams into OUTPUT.
void commitSong(const OutputFile& output, smf::Writer& song);

RunResult playSong(const Library& library, const RunRequest& request, const InputSong& song,
                   std::ostream* trace = nullptr, const std::vector<PinDescription>* knownPins = nullptr);

// ---- Batches (batch.cpp) -----------------------------------------------

int runBatch(const RunRequest& request, std::ostream& out, std::ostream& err);

// What became of one song of a batch.
struct FileOutcome {
    bool done = false;
    bool ok = false;
    std::string error;  // one line naming the file, without "semhost: "
    RunSummary summary;
};

// ---- The summaries as JSON (run_json.cpp) ------------------------------

// {"songs": [each song's summary, or its input, output and error], "played": N,
// "failed": K}, with a final newline.
std::string batchJson(const RunRequest& request, const std::vector<std::string>& outputs,
                      const std::vector<FileOutcome>& outcomes, std::size_t failed);

}  // namespace semhost
