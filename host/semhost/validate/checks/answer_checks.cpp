// The host's answers as the contract allows them, not only as validate's
// other checks give them: clocks from 0, clocks that wrap past 0xFFFFFFFF,
// one clock for every answer; sample rates and block sizes from small to
// large, set before open and changed while open; host values at the ends of
// their range.
#include <climits>
#include <cstdio>

#include "host/semhost/description.h"
#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/support.h"

namespace semhost::validate {

namespace {

struct Profile {
    const char* name;
    uint32_t clock, clockStep;  // getClock's first answer and what each adds
    uint32_t eventClock;        // the first MIDI event's clock; each adds 97
    float sampleRate;
    int32_t blockSize;
    int32_t hostValue;  // every getPinHostValue answer
};

const Profile profiles[] = {
    {"clocks from 0, 8000 Hz, blocks of 1, host values 0", 0, 1, 0, 8000.0f, 1, 0},
    {"clocks that wrap past 0xFFFFFFFF, 192000 Hz, blocks of 8192, host values -1", 0xFFFFFF00u, 1, 0xFFFFD000u,
     192000.0f, 8192, -1},
    {"the same clock for every answer, 44100 Hz, blocks of 64, host values 2147483647", 0x12345678u, 0, 0x12345678u,
     44100.0f, 64, INT32_MAX},
    {"clocks in steps of 0x10000000, 11025 Hz, blocks of 3, host values -2147483648", 0x80000000u, 0x10000000u,
     0x7FFFFF00u, 11025.0f, 3, INT32_MIN},
};

// A life under the profile; what was wrong goes to problems.
std::string lifeUnder(Context& context, const Profile& profile, Problems& problems) {
    const std::string where = std::string("with ") + profile.name;
    // Shown under the check's line should the module crash under this host.
    std::fprintf(stderr, "host answers varied: a life %s\n", where.c_str());
    std::fflush(stderr);
    OpenInstance instance;
    instance.host.clock = profile.clock;
    instance.host.clockStep = profile.clockStep;
    instance.host.pinHostValue = [&profile](int32_t) { return profile.hostValue; };
    instance.instance = Instance::make(context.library->makeModule(), instance.host);
    if (!instance.instance) return "makeModule(0, 1) answered null";
    Instance& module = *instance.instance;
    module.dispatch(dispatchSetSampleRate, 0, 0, 0, profile.sampleRate);
    module.dispatch(dispatchSetBlockSize, 0, profile.blockSize);
    instance.pins = module.describePins();
    instance.host.pinCount = int32_t(instance.pins.size());
    module.open();
    instance.host.clear();
    const bool hearsMidi = unmetNeed(context, Need::midiPins).empty();
    Random random(context.seed);
    uint32_t clock = profile.eventClock;
    for (int message = 1; message <= 64; ++message, clock += 97) {
        const uint32_t word = randomMessage(random);
        if (hearsMidi)
            deliverJudged(module, instance.pins, where + ": " + numberedMessage(size_t(message), 64, word, clock),
                          clock, word, 0, problems);
        module.process();
        instance.host.clear();
        if (message == 32) {
            // Changed while open, as a host does when its device changes.
            module.dispatch(dispatchSetSampleRate, 0, 0, 0, profile.sampleRate * 2);
            module.dispatch(dispatchSetBlockSize, 0, profile.blockSize * 2);
        }
    }
    // Every setting to each of its values in turn, each change told.
    for (int32_t index = 0; index < int32_t(instance.pins.size()); ++index) {
        const PinDescription pin = readPinDescription(instance.pins[size_t(index)], index);
        const size_t values = pin.isSetting() ? pin.choiceList.choices.size() : 1;
        for (size_t value = 0; value < values; ++value) {
            if (pin.isSetting()) pin.writeSetting(pin.choiceList.choices[value].value);
            instance.host.clear();
            module.deliverPinStatus(index, 0);
            for (const SentMidi& sent : instance.host.sent()) {
                const std::string problem = sendProblem(sent, instance.pins, instance.host, nullptr);
                if (!problem.empty()) problems.add(where + ": the status event on " + pinText(index) + " " + problem);
            }
        }
    }
    const int32_t closed = instance.close();
    return closed == 1 ? "" : where + ": close answered " + std::to_string(closed);
}

}  // namespace

std::string hostAnswersVaried(Context& context) {
    Problems problems;
    for (const Profile& profile : profiles) {
        const std::string problem = lifeUnder(context, profile, problems);
        if (!problem.empty()) return problem;
        if (problems.any()) break;
    }
    return problems.text();
}

}  // namespace semhost::validate
