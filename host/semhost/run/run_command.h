// `semhost run` on the command line: one song's files around the engine
// (runSong, in engine.h), or a batch (batch.h); and the steps of one song
// that a batch takes too.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "host/semhost/files.h"
#include "host/semhost/run/arguments.h"
#include "host/semhost/run/engine.h"

namespace semhost {

class Arguments;

// `semhost run MODULE INPUT.mid OUTPUT.mid [OPTIONS]` and
// `semhost run MODULE --out-dir DIR INPUT.mid... [OPTIONS]`.
int runCommand(const Arguments& arguments, std::ostream& out, std::ostream& err);

InputSong readSong(const std::string& path, bool strict, bool mayMap = true);

// The run's options for this song: every time a tick along its map, and
// none past its end unless --extend.
RunOptions optionsFor(const RunRequest& request, const InputSong& song);

// Pins and values are the same for every song of a batch: a wrong one is
// one error for the whole batch, found on an empty song (one track, ending
// at once) before any plays.
void checkSettings(const Library& library, const RunRequest& request);

// outputs: the song's --output files, where they are not the request's own
// (a batch's, each under its DIR).
RunResult playSong(const Library& library, const RunRequest& request, const InputSong& song,
                   std::ostream* trace = nullptr, const std::vector<PinDescription>* knownPins = nullptr,
                   const std::vector<OutputRequest>* outputs = nullptr);

// Nothing is written unless the whole song can be; it streams into OUTPUT.
void commitSong(const OutputFile& output, smf::Writer& song);

// The --output files checked before the module loads, as OUTPUT is, and
// written after it, each whole or not at all.
std::vector<OutputFile> openOtherOutputs(const std::vector<OutputRequest>& outputs, const std::string& module,
                                         OutputFile::Sync sync = OutputFile::Sync::each);
void commitOthers(const std::vector<OutputFile>& files, RunResult& run);

}  // namespace semhost
