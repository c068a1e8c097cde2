// What `semhost run` was asked to do, read from its command line and checked
// before any file is touched.
#pragma once

#include <string>
#include <vector>

#include "host/semhost/run/engine.h"
#include "host/semhost/run/settings.h"

namespace semhost {

class Arguments;

// The settings, merged as mergeSettings merges them, and everything else.
struct RunRequest : Settings {
    std::string module;
    std::vector<std::string> inputs;
    std::string output;  // one song
    std::string outDir;  // a batch
    bool batch = false;
    // --output "PIN=FILE", or "PIN=DIR" in a batch, each song's file under it
    // as under DIR.
    std::vector<OutputRequest> outputs;
    bool trace = false, json = false, extend = false, quiet = false, strict = false;
    unsigned jobs = 1;
};

RunRequest parseRequest(const Arguments& arguments);

// "PIN=FILE", split at the first '=' (a pin whose name holds one is named by
// its number), spaces around the pin dropped. Throws Failure naming the argument.
OutputRequest parseOutputRequest(const std::string& text);

}  // namespace semhost
