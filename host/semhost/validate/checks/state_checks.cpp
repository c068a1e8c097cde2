// What a module must leave of the process and the disk it shares with its
// host. Every check is held to it (the watch compares the process's state
// after each life and at the end, the image after lives and before each
// unload, the runner the check's folder once it has ended); these lives
// give that watch a load, a life, an unload and a second load to see.
#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/instruments/guarded_record.h"
#include "host/semhost/validate/instruments/loader_faults.h"
#include "host/semhost/validate/support.h"

namespace semhost::validate {

namespace {

std::string oneLife(Context& context, const char* where) {
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return std::string(where) + ": " + problem;
    Instance& module = *instance.instance;
    module.dispatch(dispatchSetSampleRate, 0, 0, 0, 48000.0f);
    module.dispatch(dispatchSetBlockSize, 0, 128);
    for (int32_t pin = 0; pin < static_cast<int32_t>(instance.pins.size()); ++pin) module.deliverPinStatus(pin, 0);
    Random random(context.seed);
    for (int message = 0; message < 32; ++message) {
        module.deliverMidi(random.word(), randomMessage(random));
        module.process();
    }
    const int32_t closed = instance.close();
    return closed == 1 ? "" : std::string(where) + ": close answered " + std::to_string(closed);
}

}  // namespace

std::string livesAcrossLoads(Context& context) {
    std::string problem = oneLife(context, "the first life");
    if (!problem.empty()) return problem;
    const std::string fault = unloadWatched(context.library);
    if (!fault.empty()) return fault;
    std::string error;
    if (!context.load(error)) return "it does not load again: " + error;
    return oneLife(context, "the life after a reload");
}

std::string recordsAfterTheirCalls(Context& context) {
    // Every call is watched for the binding record's reserved words; these
    // events come in guarded records, each withdrawn once its call returns,
    // with a processing call and a status event between them for a module
    // that kept one to read it in.
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return problem;
    Instance& module = *instance.instance;
    const bool hearsMidi = unmetNeed(context, Need::midiPins).empty();
    Random random(context.seed);
    Problems problems;
    for (int message = 1; message <= 100; ++message) {
        if (hearsMidi) {
            const uint32_t clock = random.word(), word = randomMessage(random);
            const std::string wrote = deliverGuarded(module, ModuleEvent{clock, eventMidi, int32_t(word), 0, 0});
            if (!wrote.empty()) problems.add(numberedMessage(size_t(message), 100, word, clock) + ": " + wrote);
        }
        module.process();
        if (!instance.pins.empty()) module.deliverPinStatus(int32_t(random.below(uint32_t(instance.pins.size()))), 0);
        instance.host.clear();
    }
    const int32_t closed = instance.close();
    if (closed != 1) problems.add("close answered " + std::to_string(closed));
    return problems.text();
}

}  // namespace semhost::validate
