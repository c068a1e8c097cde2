/*
 * Turns the counts of finished runs into JSON text, for one song or for a batch. Both entry points
 * build each played song through summaryDocument, which has channelCounts list the channels and
 * add up the totals in the same pass. A failed batch song skips that path and carries its error
 * instead.
 */
#include "host/semhost/run/report.h"

#include "framework/midi_word.h"
#include "host/semhost/json.h"

namespace semhost {

namespace {

// Adds to the two totals without resetting them, so callers start them at zero. With a null in,
// the entries have no messagesIn key and inTotal stays as it was.
Json channelCounts(const std::array<uint64_t, 16>* in, const std::array<uint64_t, 16>& out, uint64_t& inTotal,
                   uint64_t& outTotal) {
    Json channels = Json::array();
    for (int channel = 0; channel < midi::channelCount; ++channel) {
        // Array index 0 is reported as channel 1, index 15 as 16.
        Json entry = {{"channel", channel + 1}};
        if (in) {
            entry["messagesIn"] = (*in)[channel];
            inTotal += (*in)[channel];
        }
        entry["messagesOut"] = out[channel];
        outTotal += out[channel];
        channels.push_back(std::move(entry));
    }
    return channels;
}

Json summaryDocument(const std::string& input, const std::string& output, const std::vector<OutputRequest>& others,
                     const RunSummary& summary) {
    uint64_t in = 0, out = 0;
    // Must run before the return below, which reads the in and out it fills.
    Json channels = channelCounts(&summary.messagesIn, summary.messagesOut, in, out);
    Json outputs = Json::array();
    for (const OutputSummary& each : summary.outputs) {
        uint64_t none = 0, sent = 0;
        Json perChannel = channelCounts(nullptr, each.messagesOut, none, sent);
        // The first output takes the main output's name; another looks up its request in others. A
        // request of -1, or of 1 when others holds one entry, gives a JSON null.
        const Json file = each.first ? Json(outputName(output))
                          : each.request >= 0 && std::size_t(each.request) < others.size()
                              ? Json(others[std::size_t(each.request)].file)
                              : Json();
        outputs.push_back({{"pin", each.pin},
                           {"name", each.name},
                           {"file", file},
                           {"messagesOut", sent},
                           {"channels", std::move(perChannel)}});
    }
    return {{"input", inputName(input)},
            {"output", outputName(output)},
            {"messagesIn", in},
            {"messagesOut", out},
            {"channels", std::move(channels)},
            {"messagesChanged", summary.messagesChanged},
            {"outputs", std::move(outputs)},
            {"settingChanges", summary.settingChanges},
            {"resends", summary.resends},
            {"resentMessages", summary.resentMessages},
            {"warnings", summary.warnings}};
}

}  // namespace

std::string summaryJson(const std::string& input, const std::string& output, const std::vector<OutputRequest>& others,
                        const RunSummary& summary) {
    return jsonText(summaryDocument(input, output, others, summary), {"channels"});
}

// Entry i of inputs, outputs and outcomes is the same song, so the first two need at least as many
// entries as outcomes.
std::string batchJson(const RunRequest& request, const std::vector<std::string>& outputs,
                      const std::vector<FileOutcome>& outcomes, std::size_t failed) {
    Json songs = Json::array();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].ok)
            songs.push_back(summaryDocument(request.inputs[i], outputs[i], outcomes[i].outputs, outcomes[i].summary));
        else
            songs.push_back({{"input", request.inputs[i]}, {"output", outputs[i]}, {"error", outcomes[i].error}});
    }
    // Unsigned subtraction: 5 outcomes with 2 failed give 3 played, and failed must not exceed the
    // number of outcomes or the result wraps.
    const Json document = {{"songs", std::move(songs)}, {"played", outcomes.size() - failed}, {"failed", failed}};
    return jsonText(document, {"channels"}) + "\n";
}

}  // namespace semhost
