// Batches: `semhost run MODULE --out-dir DIR INPUT.mid...`, every song
// through an instance of its own, several at a time, each reported as soon
// as it and those before it are done.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "host/semhost/run/arguments.h"
#include "host/semhost/run/engine.h"

namespace semhost {

// What became of one song of a batch.
struct FileOutcome {
    bool done = false;
    bool ok = false;
    std::string error;  // one line naming the file, without "semhost: "
    RunSummary summary;
    std::vector<OutputRequest> outputs;  // the --output files of this song
};

int runBatch(const RunRequest& request, std::ostream& out, std::ostream& err);

// ---- Output names as the platform has them (batch_posix.cpp, batch_win32.cpp)

// NAME (which may hold folders) in DIRECTORY, joined with the directory's
// own separator.
std::string outputIn(const std::string& directory, const std::string& name);

// What two outputs share when they are one file: the name, on Windows
// regardless of case.
std::string outputKey(std::string name);

}  // namespace semhost
