// What `run --json` reports, for one song and for a batch, as json.h writes
// every command's documents.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/semhost/run/arguments.h"
#include "host/semhost/run/batch.h"
#include "host/semhost/run/engine.h"

namespace semhost {

// The summary as one JSON document (an object, without a final newline);
// others: the --output files, in the order of RunOptions::outputs.
std::string summaryJson(const std::string& input, const std::string& output, const std::vector<OutputRequest>& others,
                        const RunSummary& summary);

// {"songs": [each song's summary, or its input, output and error], "played": N,
// "failed": K}, with a final newline.
std::string batchJson(const RunRequest& request, const std::vector<std::string>& outputs,
                      const std::vector<FileOutcome>& outcomes, std::size_t failed);

}  // namespace semhost
