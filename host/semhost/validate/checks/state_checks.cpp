// What a module must leave of the process and the disk it shares with its
// host. Every check is held to it (the watch compares the process's state
// after each life and at the end, the image after lives and before each
// unload, the runner the check's folder once it has ended); these lives
// give that watch a load, a life, an unload and a second load to see.
#include "host/semhost/validate/checks.h"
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
    for (int message = 0; message < 100; ++message) {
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

}  // namespace semhost::validate
