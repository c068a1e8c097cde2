/*
 * Turns run summaries into JSON text, for one song or for a whole batch. Both ways build a played
 * song's object with summaryDocument, so it has the same members in either. A batch's failed song
 * has its input, output and error instead, and the batch adds its counts of played and failed
 * songs.
 */
#include "framework/midi_word.h"
#include "host/semhost/json.h"
#include "host/semhost/run/run_command.h"
#include "host/semhost/run/run_request.h"

namespace semhost {

namespace {

Json summaryDocument(const std::string& input, const std::string& output, const RunSummary& summary) {
    uint64_t in = 0, out = 0;
    Json channels = Json::array();
    // The totals are summed from the channel counts in the same pass, so they agree with the list.
    // Index 0 is written as channel 1.
    for (int channel = 0; channel < midi::channelCount; ++channel) {
        in += summary.messagesIn[channel];
        out += summary.messagesOut[channel];
        channels.push_back({{"channel", channel + 1},
                            {"messagesIn", summary.messagesIn[channel]},
                            {"messagesOut", summary.messagesOut[channel]}});
    }
    return {{"input", inputName(input)},
            {"output", outputName(output)},
            {"messagesIn", in},
            {"messagesOut", out},
            {"channels", std::move(channels)},
            {"programChangesRewritten", summary.programChangesRewritten},
            {"settingChanges", summary.settingChanges},
            {"resends", summary.resends},
            {"resentMessages", summary.resentMessages},
            {"warnings", summary.warnings}};
}

}  // namespace

std::string summaryJson(const std::string& input, const std::string& output, const RunSummary& summary) {
    return jsonText(summaryDocument(input, output, summary), {"channels"});
}

std::string batchJson(const RunRequest& request, const std::vector<std::string>& outputs,
                      const std::vector<FileOutcome>& outcomes, std::size_t failed) {
    Json songs = Json::array();
    // Inputs, outputs and outcomes are parallel lists: index i must mean the same song in all
    // three.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].ok)
            songs.push_back(summaryDocument(request.inputs[i], outputs[i], outcomes[i].summary));
        else
            songs.push_back({{"input", request.inputs[i]}, {"output", outputs[i]}, {"error", outcomes[i].error}});
    }
    // The played count is derived, so failed must not exceed the number of outcomes: 5 outcomes
    // with 2 failed give 3 played.
    const Json document = {{"songs", std::move(songs)}, {"played", outcomes.size() - failed}, {"failed", failed}};
    return jsonText(document, {"channels"}) + "\n";
}

}  // namespace semhost
