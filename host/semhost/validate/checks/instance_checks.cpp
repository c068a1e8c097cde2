// Instances: refused and accepted creations, the binding record, many
// instances at once and many lives in a row.
#include "host/semhost/validate/checks.h"

#include <climits>
#include <cstring>

#include "host/semhost/failure.h"
#include "host/semhost/validate/instruments/heap.h"
#include "host/semhost/validate/support.h"

namespace semhost::validate {

// Creates, runs and closes module instances in several patterns, and reports where one breaks the
// rules, disturbs another or leaves something behind. Checks of whole lives go through
// OpenInstance, which brings its own host; those that judge creation itself use Instance::make or
// Instance::create. Where memory is measured, unmeasured lives run first, so that one-time setup
// is not taken for growth. Settings are chosen, applied and printed by three helpers that skip the
// same pins, so a plain list of values fits the pins by order alone.
std::string refusedCreations(Context& context) {
    Problems problems;
    CheckHost host;
    const struct {
        int32_t index, kind;
    } refused[] = {{1, 1}, {-1, 1}, {INT32_MIN, 1}, {0, 0}, {0, 2}, {0, -1}, {0, INT32_MAX}, {1, 0}};
    // The other checks create with index 0 and kind 1. Each row departs from that pair in the
    // index, the kind or both, with ends of the int32_t range among them.
    for (const auto& row : refused) {
        // Left open if it exists: closing what should not exist proves nothing.
        std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host, row.index, row.kind);
        if (instance) {
            instance->abandon();
            problems.add("makeModule(" + std::to_string(row.index) + ", " + std::to_string(row.kind) +
                         ") created an instance");
        }
    }
    // One host serves all the rows, so this tells that some creation asked, not which one.
    if (!host.requests.empty()) problems.add("a refused creation asked the host something");
    return problems.text();
}

// Both instances have to be alive at once: an address compared after its owner was released could
// match by plain reuse. Each has a host of its own, so their requests can be told apart.
std::string bindingRecord(Context& context) {
    Problems problems;
    CheckHost firstHost, secondHost;
    const std::unique_ptr<Instance> first = Instance::make(context.library->makeModule(), firstHost);
    const std::unique_ptr<Instance> second = Instance::make(context.library->makeModule(), secondHost);
    if (!first || !second) return "makeModule(0, 1) answered null";
    checkRecord(*first, problems);
    checkRecord(*second, problems);
    if (first->binding() == second->binding()) problems.add("two creations answered the same record");
    if (first->binding()->moduleObject == second->binding()->moduleObject)
        problems.add("two instances share one module object");
    // Until open the record holds the empty routine: it asks nothing.
    for (int call = 1; call <= 3; ++call) first->process();
    if (!firstHost.requests.empty())
        problems.add("the processing entry before open asked request " + std::to_string(firstHost.requests[0].code) +
                     ": a routine was installed before open");
    // Neither instance was opened, so this also requires close to answer 1 without an open before
    // it.
    for (Instance* instance : {first.get(), second.get()}) {
        const int32_t answer = instance->close();
        if (answer != 1) problems.add("close answered " + std::to_string(answer) + ", not 1");
    }
    return problems.text();
}

std::string creationWithoutCallback(Context& context) {
    Problems problems;
    // The value has no meaning of its own; it is nonzero so that a record whose handle was left at
    // 0 is noticed.
    const intptr_t handle = 0x4B1D;
    Host none;
    // The lambda ignores the callback and handle it is offered and passes null and its own value
    // instead. The Host object is there only because create needs one.
    const std::unique_ptr<Instance> instance = Instance::create(none, [&](HostCallback, intptr_t) {
        return callModule(context.library->makeModule(), 0, moduleKindInstance, nullptr, handle);
    });
    if (!instance) return "makeModule with a null callback answered null";
    if (instance->binding()->hostHandle != handle) problems.add("hostHandle is not the one given");
    // Every request answers 0 now, the pin count included: open builds no pin.
    if (instance->open() != 0) problems.add("open answered nonzero");
    // Processing has to get along without a host. A module that called through the null callback
    // would not come back with an answer to judge.
    for (int i = 0; i < 3; ++i) instance->process();
    const int32_t answer = instance->close();
    if (answer != 1) problems.add("close answered " + std::to_string(answer) + ", not 1");
    return problems.text();
}

namespace {

// Writes the values into the instance's setting pins, in order, and tells it
// of each change; what it sends then is forgotten.
void applySettings(OpenInstance& instance, const std::vector<int16_t>& values) {
    // Moves on only at pins that take a value. With settings on pins 1 and 3 and the values 7 and
    // 0, pin 1 gets 7 and pin 3 gets 0.
    size_t next = 0;
    for (int32_t pin = 0; pin < static_cast<int32_t>(instance.pins.size()) && next < values.size(); ++pin) {
        const PinDescription description = readPinDescription(instance.pins[size_t(pin)], pin);
        // This test must stay the same in chooseSettings and settingsText. If one of them skipped
        // a different pin, the values after it would move to the wrong settings.
        if (!description.isSetting() || !description.choiceList.usable()) continue;
        // Written before the event goes out, so that a module reading the pin while it handles the
        // event finds the new value.
        description.writeSetting(values[next++]);
        instance.instance->deliverPinStatus(pin, 0);
    }
    instance.host.clear();
}

// Draws one listed value for each setting with a usable list, applies them all and returns them,
// so that the same settings can be given to another instance later. The draws come from the
// caller's generator and so shift what it yields afterwards.
std::vector<int16_t> chooseSettings(OpenInstance& instance, Random& random) {
    std::vector<int16_t> values;
    for (size_t pin = 0; pin < instance.pins.size(); ++pin) {
        const PinDescription description = readPinDescription(instance.pins[pin], int32_t(pin));
        if (!description.isSetting() || !description.choiceList.usable()) continue;
        const std::vector<Choice>& choices = description.choiceList.choices;
        values.push_back(static_cast<int16_t>(choices[random.below(uint32_t(choices.size()))].value));
    }
    applySettings(instance, values);
    return values;
}

// " (Shift 7, Range 0)": the settings a failure was found with.
std::string settingsText(const std::vector<PinProperties>& pins, const std::vector<int16_t>& values) {
    std::string text;
    size_t next = 0;
    for (size_t pin = 0; pin < pins.size() && next < values.size(); ++pin) {
        const PinDescription description = readPinDescription(pins[pin], int32_t(pin));
        if (!description.isSetting() || !description.choiceList.usable()) continue;
        // The first setting opens the parenthesis and later ones follow a comma. Without settings
        // the text stays empty, and no closing parenthesis is added.
        text += (text.empty() ? " (" : ", ") + printable(description.name) + " " + std::to_string(values[next++]);
    }
    return text.empty() ? text : text + ")";
}

}  // namespace

// Mixes the messages of 64 open instances at random, then replays each stream into a new instance
// with the same settings. State shared between instances shows up as a difference between the two
// lists of sends.
std::string manyInstances(Context& context) {
    Problems problems;
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    // The failure text further down says "63 others" in so many words, so it has to change along
    // with the number of instances.
    const size_t instances = 64, perInstance = 40;
    std::vector<std::unique_ptr<OpenInstance>> opened;
    std::string problem;
    Random random(context.seed);
    // Each instance with settings of its own, picked from the lists, each
    // written and announced as a host changes a setting.
    std::vector<std::vector<int16_t>> settings(instances);
    for (size_t i = 0; i < instances; ++i) {
        opened.push_back(std::make_unique<OpenInstance>());
        if (!opened.back()->open(context, problem)) return "instance " + std::to_string(i) + ": " + problem;
        settings[i] = chooseSettings(*opened.back(), random);
    }
    // Takes each pair once, with j below i: 64 instances make 2016 pairs.
    for (size_t i = 0; i < instances; ++i)
        for (size_t j = 0; j < i; ++j)
            if (opened[i]->instance->binding() == opened[j]->instance->binding() ||
                opened[i]->instance->binding()->moduleObject == opened[j]->instance->binding()->moduleObject)
                problems.add("instances " + std::to_string(j) + " and " + std::to_string(i) + " share a record");

    if (midi) {
        struct Delivered {
            uint32_t clock, word;
        };
        std::vector<std::vector<Delivered>> streams(instances);
        std::vector<std::vector<SentMidi>> sent(instances);
        // There are 2560 steps, exactly the room in all the streams, so while a step remains some
        // stream is still short of 40. That is why the search for a free target ends, and why
        // every stream is full afterwards.
        for (size_t step = 0; step < instances * perInstance; ++step) {
            // A target whose stream is full passes its turn to the next instance, wrapping from 63
            // to 0.
            size_t target = random.below(uint32_t(instances));
            while (streams[target].size() == perInstance) target = (target + 1) % instances;
            const Delivered message{random.word(), randomMessage(random)};
            // Stored before the text is built, so the size of the stream is the message's number,
            // counted from 1.
            streams[target].push_back(message);
            const std::string where = "instance " + std::to_string(target) + " " +
                                      numberedMessage(streams[target].size(), perInstance, message.word, message.clock);
            const std::vector<SentMidi> answer = deliverJudged(*opened[target]->instance, opened[target]->pins, where,
                                                               message.clock, message.word, 0, problems);
            sent[target].insert(sent[target].end(), answer.begin(), answer.end());
        }
        // Each instance among the others sends what it sends alone.
        for (size_t i = 0; i < instances && !problems.any(); ++i) {
            OpenInstance alone;
            if (!alone.open(context, problem)) return problem;
            // Has to come before the first message, as it did for the instance among the others,
            // since what a module sends may depend on its settings.
            applySettings(alone, settings[i]);
            std::vector<SentMidi> expected;
            for (const Delivered& message : streams[i]) {
                // Leaves only the sends of the coming message in the host; otherwise earlier ones
                // would be added to expected again.
                alone.host.clear();
                alone.instance->deliverMidi(message.clock, message.word);
                const std::vector<SentMidi> answer = alone.host.sent();
                expected.insert(expected.end(), answer.begin(), answer.end());
            }
            alone.close();
            if (sent[i] == expected) continue;
            // Finds the first send that differs. If one list is the beginning of the other, k
            // stops at the shorter length and that side "sent nothing more": 3 sends against 5
            // with the first 3 equal is reported as send 4.
            size_t k = 0;
            while (k < sent[i].size() && k < expected.size() && sent[i][k] == expected[k]) ++k;
            problems.add("instance " + std::to_string(i) + settingsText(opened[i]->pins, settings[i]) +
                         " among 63 others " + (k < sent[i].size() ? sentText(sent[i][k]) : "sent nothing more") +
                         " where alone it " + (k < expected.size() ? sentText(expected[k]) : "sent nothing more") +
                         " (send " + std::to_string(k + 1) + ")");
        }
    } else {
        // Without MIDI pins there are no streams to compare, so each instance just runs its
        // routine once while the others are open.
        for (const std::unique_ptr<OpenInstance>& module : opened) module->instance->process();
    }
    // Closed in an order of their own, not that of creation.
    std::vector<size_t> order(instances);
    for (size_t i = 0; i < instances; ++i) order[i] = i;
    // A Fisher-Yates shuffle: place i is swapped with one drawn from 0 to i. The list still holds
    // each index once, so each instance is closed exactly once.
    for (size_t i = instances - 1; i > 0; --i) std::swap(order[i], order[random.below(uint32_t(i + 1))]);
    for (size_t i : order) {
        const int32_t closed = opened[i]->close();
        if (closed != 1) problems.add("instance " + std::to_string(i) + ": close answered " + std::to_string(closed));
    }
    return problems.text();
}

namespace {

// What a run of repetitions left behind beyond a small bound, or empty.
std::string growth(const char* what, int count, const MemoryUse& before, const MemoryUse& after) {
    // Bytes are allowed for each repetition, handles as a flat number: 300 lives may keep 9600
    // bytes and 2000 refusals 64000, but either run only 16 handles.
    const uint64_t bound = 32 * uint64_t(count), handleBound = 16;
    std::string problem;
    // The bound is added to the earlier figure because memory use may also have fallen, and a
    // difference taken first in unsigned numbers would wrap to a huge one. With 15000 bytes kept
    // by 300 lives the text says 50 bytes each.
    if (after.bytes > before.bytes + bound)
        problem = std::to_string(count) + " " + what + " kept " + std::to_string(after.bytes - before.bytes) +
                  " bytes, " + std::to_string((after.bytes - before.bytes) / uint64_t(count)) + " bytes each";
    // Continues the sentence with ", and" when bytes grew as well, and begins it when only the
    // handles did.
    if (after.handles > before.handles + handleBound)
        problem += (problem.empty() ? std::to_string(count) + " " + what + " kept " : ", and ") +
                   std::to_string(after.handles - before.handles) + " handles";
    return problem;
}

}  // namespace

// Takes two separate measurements, one around complete lives and one around creations that are
// refused, since a refusal may leave memory behind too.
std::string memoryAcrossLives(Context& context) {
    Problems problems;
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    const auto life = [&](int number) {
        OpenInstance instance;
        std::string problem;
        if (!instance.open(context, problem)) return problem;
        // Ten note-ons with the keys 0 to 9 in the second byte; message 9 is 0x00400990.
        if (midi)
            for (uint32_t message = 0; message < 10; ++message)
                instance.instance->deliverMidi(message, 0x00400090u + (message << 8));
        instance.instance->process();
        instance.close();
        (void)number;
        // Has to be a std::string and not a literal: the lambda's return type is deduced and must
        // agree with the return of problem above.
        return std::string();
    };
    // The first lives may build what every later one shares.
    for (int number = 0; number < 50; ++number) {
        const std::string problem = life(number);
        if (!problem.empty()) return problem;
    }
    const int lives = 300;
    // Read after the warm-up and directly before the loop, so that only the 300 lives fall between
    // the two readings.
    const MemoryUse before = memoryUse();
    for (int number = 0; number < lives; ++number) life(number);
    const MemoryUse after = memoryUse();
    const std::string kept = growth("lives", lives, before, after);
    if (!kept.empty()) problems.add(kept + " after close");

    CheckHost host;
    const int refusals = 2000;
    // A new reading, so that what the lives kept is not counted against the refusals.
    const MemoryUse beforeRefusals = memoryUse();
    for (int number = 0; number < refusals; ++number) {
        // The index runs from 1 to 7 and round again, never 0, so each of these creations has to
        // be refused.
        std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host, 1 + number % 7, 1);
        if (instance) {
            instance->abandon();
            return "makeModule(" + std::to_string(1 + number % 7) + ", 1) created an instance";
        }
    }
    const std::string refused = growth("refused creations", refusals, beforeRefusals, memoryUse());
    if (!refused.empty()) problems.add(refused);
    return problems.text();
}

std::string heapAtClose(Context& context) {
    // The heap's own checks see a double free or a write past a block at
    // the next allocation natively, and at once on Windows, which validates
    // every heap after every close; these lives give them work to see.
    for (int number = 0; number < 50; ++number) {
        OpenInstance instance;
        std::string problem;
        if (!instance.open(context, problem)) return problem;
        instance.instance->process();
        const int32_t closed = instance.close();
        if (closed != 1) return "life " + std::to_string(number + 1) + ": close answered " + std::to_string(closed);
        // Nine blocks, doubling from 16 to 4096 bytes, take the heap through several sizes right
        // after the close. The empty parentheses zero each block, so the memory is written as well
        // as handed out. The blocks are released at the end of each round.
        std::vector<std::unique_ptr<char[]>> blocks;
        for (size_t size = 16; size <= 4096; size *= 2) blocks.emplace_back(new char[size]());
    }
    return "";
}

std::string watchedLife(Context& context) {
    // Every call of every check is watched; this life goes through each entry
    // and each kind of request once, so that the watch has them all to see.
    Problems problems;
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return problem;
    Instance& module = *instance.instance;
    // The answers are not looked at here; the calls are made for the watch, and dispatcherCodes
    // judges what they answer.
    module.dispatch(dispatchSetSampleRate, 0, 0, 0, 48000.0f);
    module.dispatch(dispatchSetBlockSize, 0, 128);
    for (int32_t pin = 0; pin < static_cast<int32_t>(instance.pins.size()); ++pin) module.deliverPinStatus(pin, 0);
    Random random(context.seed);
    for (int message = 0; message < 100; ++message) {
        // Messages and processing calls alternate, so the routine runs after each message. What
        // the module sends is not compared with anything in this check.
        module.deliverMidi(random.word(), randomMessage(random));
        module.process();
    }
    const int32_t closed = instance.close();
    if (closed != 1) problems.add("close answered " + std::to_string(closed));
    return problems.text();
}

// The first failure ends the check, so the reason names the earliest cycle that went wrong.
std::string openCloseCycles(Context& context) {
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    for (int cycle = 1; cycle <= 1000; ++cycle) {
        const std::string where = "cycle " + std::to_string(cycle);
        OpenInstance instance;
        std::string problem;
        if (!instance.open(context, problem)) return where + ": " + problem;
        instance.instance->process();
        // The remainder keeps the key within 0 to 127, the range of a MIDI data byte: cycle 130
        // gives key 2 and the word 0x00400290.
        const uint32_t word = 0x00400090u + (uint32_t(cycle % 128) << 8);
        // New in each cycle and read before close, so a wrong answer to the message is reported
        // ahead of whatever close would answer.
        Problems problems;
        if (midi)
            deliverJudged(*instance.instance, instance.pins,
                          where + ": " + numberedMessage(1, 1, word, uint32_t(cycle)), uint32_t(cycle), word, 0,
                          problems);
        if (problems.any()) return problems.text();
        const int32_t closed = instance.close();
        if (closed != 1) return where + ": close answered " + std::to_string(closed);
    }
    return "";
}

}  // namespace semhost::validate
