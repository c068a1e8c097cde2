// How deep the module's calls take the stack of the thread that calls them.
#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/instruments/stack_depth.h"
#include "host/semhost/validate/instruments/watch.h"
#include "host/semhost/validate/support.h"

namespace semhost::validate {

namespace {

// Room for a call that goes beyond the bound to be measured rather than
// crash.
constexpr size_t measuredStack = 1024 * 1024;

std::string lifeOnThisStack(Context& context) {
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return problem;
    Instance& module = *instance.instance;
    module.dispatch(dispatchSetSampleRate, 0, 0, 0, 44100.0f);
    module.dispatch(dispatchSetBlockSize, 0, 64);
    const bool hearsMidi = unmetNeed(context, Need::midiPins).empty();
    Random random(context.seed);
    for (int message = 0; message < 64; ++message) {
        if (hearsMidi) module.deliverMidi(random.word(), randomMessage(random));
        module.process();
        instance.host.clear();
    }
    for (int32_t pin = 0; pin < int32_t(instance.pins.size()); ++pin) module.deliverPinStatus(pin, 0);
    const int32_t closed = instance.close();
    return closed == 1 ? "" : "close answered " + std::to_string(closed);
}

std::string kilobytes(size_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KB"; }

}  // namespace

std::string stackDepthBounded(Context& context) {
    std::string problem;
    // The thread is the check's own: the watch, which blames a new thread on
    // the call that ran as it started, sees it only once it runs.
    pauseWatching();
    const StackUse use = measureStack(measuredStack, [&] {
        resumeWatching();
        problem = lifeOnThisStack(context);
        pauseWatching();
    });
    resumeWatching();
    if (!problem.empty()) return problem;
    if (!use.deepest) return use.call;
    if (use.deepest > stackBound)
        return use.call + " took the stack " + kilobytes(use.deepest) + " deep, beyond the " + kilobytes(stackBound) +
               " a call may use";
    return "";
}

}  // namespace semhost::validate
