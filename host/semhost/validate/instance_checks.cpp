// Instances: refused and accepted creations, the binding record, many
// instances at once and many lives in a row.
#include "host/semhost/validate/checks.h"

#include <climits>
#include <cstring>

#include "host/semhost/failure.h"
#include "host/semhost/validate/support.h"

namespace semhost::validate {

// Each row differs from the accepted pair, index 0 with kind 1, in its index, its kind or both.
// One row holds both wrong, so that a module that looks at only one of the two is still seen to
// refuse.
std::string refusedCreations(Context& context) {
    Problems problems;
    CheckHost host;
    const struct {
        int32_t index, kind;
    } refused[] = {{1, 1}, {-1, 1}, {INT32_MIN, 1}, {0, 0}, {0, 2}, {0, -1}, {0, INT32_MAX}, {1, 0}};
    for (const auto& row : refused) {
        // Left open if it exists: closing what should not exist proves nothing.
        std::unique_ptr<Instance> instance = Instance::make(context.makeModule, host, row.index, row.kind);
        if (instance) {
            instance->abandon();
            problems.add("makeModule(" + std::to_string(row.index) + ", " + std::to_string(row.kind) +
                         ") created an instance");
        }
    }
    // All rows share one host, so this single look after the loop covers every attempt, though it
    // cannot say which row asked.
    if (!host.requests.empty()) problems.add("a refused creation asked the host something");
    return problems.text();
}

// The hosts are declared before the instances, so they are destroyed after them.
std::string bindingRecord(Context& context) {
    Problems problems;
    CheckHost firstHost, secondHost;
    const std::unique_ptr<Instance> first = Instance::make(context.makeModule, firstHost);
    const std::unique_ptr<Instance> second = Instance::make(context.makeModule, secondHost);
    if (!first || !second) return "makeModule(0, 1) answered null";
    checkRecord(*first, problems);
    checkRecord(*second, problems);
    if (first->binding() == second->binding()) problems.add("two creations answered the same record");
    // Separate records could still point at one object, which the comparison above would not show.
    // Both instances are still open here, so equal addresses mean real sharing and not memory used
    // again.
    if (first->binding()->moduleObject == second->binding()->moduleObject)
        problems.add("two instances share one module object");
    for (Instance* instance : {first.get(), second.get()}) {
        const int32_t answer = instance->close();
        if (answer != 1) problems.add("close answered " + std::to_string(answer) + ", not 1");
    }
    return problems.text();
}

// The lambda ignores the callback and handle that Instance::create offers and passes null and its
// own handle instead, so the record can be compared with a value known here.
std::string creationWithoutCallback(Context& context) {
    Problems problems;
    const intptr_t handle = 0x4B1D;
    Host none;
    const std::unique_ptr<Instance> instance = Instance::create(
        none, [&](HostCallback, intptr_t) { return context.makeModule(0, moduleKindInstance, nullptr, handle); });
    if (!instance) return "makeModule with a null callback answered null";
    if (instance->binding()->hostHandle != handle) problems.add("hostHandle is not the one given");
    // Every request answers 0 now, the pin count included: open builds no pin.
    if (instance->open() != 0) problems.add("open answered nonzero");
    // There is no answer to compare; the calls only have to return although there is no host to
    // ask.
    for (int i = 0; i < 3; ++i) instance->process();
    const int32_t answer = instance->close();
    if (answer != 1) problems.add("close answered " + std::to_string(answer) + ", not 1");
    return problems.text();
}

// Opens 64 instances, scatters 40 messages to each in random order, replays each stream on a fresh
// instance and compares the sends, then closes all 64 shuffled. Without MIDI pins the middle part
// shrinks to one process call for each.
std::string manyInstances(Context& context) {
    Problems problems;
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    const size_t instances = 64, perInstance = 40;
    std::vector<std::unique_ptr<OpenInstance>> opened;
    std::string problem;
    for (size_t i = 0; i < instances; ++i) {
        opened.push_back(std::make_unique<OpenInstance>());
        if (!opened.back()->open(context, problem)) return "instance " + std::to_string(i) + ": " + problem;
    }
    // Compares each pair once, 64 * 63 / 2 = 2016 in all. Every instance must still be open at
    // this point, since a closed one's memory could rightly be handed out again.
    for (size_t i = 0; i < instances; ++i)
        for (size_t j = 0; j < i; ++j)
            if (opened[i]->instance->binding() == opened[j]->instance->binding() ||
                opened[i]->instance->binding()->moduleObject == opened[j]->instance->binding()->moduleObject)
                problems.add("instances " + std::to_string(j) + " and " + std::to_string(i) + " share a record");

    // Targets, clocks, messages and the closing order all draw from this one generator, so adding
    // or moving a draw changes everything after it for the same seed.
    Random random(context.seed);
    if (midi) {
        struct Delivered {
            uint32_t clock, word;
        };
        std::vector<std::vector<Delivered>> streams(instances);
        std::vector<std::vector<SentMidi>> sent(instances);
        for (size_t step = 0; step < instances * perInstance; ++step) {
            // A full stream passes its turn to the next one, going from 63 round to 0. The search
            // ends because there are exactly as many steps as places, 64 * 40 = 2560, so some
            // stream has room at every step.
            size_t target = random.below(uint32_t(instances));
            while (streams[target].size() == perInstance) target = (target + 1) % instances;
            // The braces fix the order of the two draws, clock first and then message; as function
            // arguments their order would be open.
            const Delivered message{random.word(), randomMessage(random)};
            streams[target].push_back(message);
            const std::string where = "instance " + std::to_string(target) + " " +
                                      messageText(streams[target].size(), perInstance, message.word, message.clock);
            // Sends are gathered per instance across its whole stream, while anything judged wrong
            // goes straight into problems and keeps the comparison below from starting.
            const std::vector<SentMidi> answer = deliverJudged(*opened[target]->instance, opened[target]->pins, where,
                                                               message.clock, message.word, 0, problems);
            sent[target].insert(sent[target].end(), answer.begin(), answer.end());
        }
        // Each instance among the others sends what it sends alone.
        for (size_t i = 0; i < instances && !problems.any(); ++i) {
            OpenInstance alone;
            if (!alone.open(context, problem)) return problem;
            std::vector<SentMidi> expected;
            for (const Delivered& message : streams[i]) {
                // Cleared before each delivery, so that what is read afterwards belongs to this
                // message and is not added to expected twice.
                alone.host.clear();
                alone.instance->deliverMidi(message.clock, message.word);
                const std::vector<SentMidi> answer = alone.host.sent();
                expected.insert(expected.end(), answer.begin(), answer.end());
            }
            alone.close();
            if (sent[i] == expected) continue;
            // Finds the first send that differs. Either list may end first: with 3 sends here and
            // 5 alone, the first 3 equal, k stops at 3 and the text tells of send 4, "sent nothing
            // more" against the fourth expected one.
            size_t k = 0;
            while (k < sent[i].size() && k < expected.size() && sent[i][k] == expected[k]) ++k;
            // The 63 is instances less one, written out, and has to follow if instances changes.
            problems.add("instance " + std::to_string(i) + " among 63 others " +
                         (k < sent[i].size() ? sentText(sent[i][k]) : "sent nothing more") + " where alone it " +
                         (k < expected.size() ? sentText(expected[k]) : "sent nothing more") + " (send " +
                         std::to_string(k + 1) + ")");
        }
    } else {
        for (const std::unique_ptr<OpenInstance>& module : opened) module->instance->process();
    }
    // Closed in an order of their own, not that of creation.
    std::vector<size_t> order(instances);
    for (size_t i = 0; i < instances; ++i) order[i] = i;
    // A shuffle from the top down: place i takes one of the places 0 to i, itself included.
    // Stopping before 0 also keeps the unsigned i from wrapping.
    for (size_t i = instances - 1; i > 0; --i) std::swap(order[i], order[random.below(uint32_t(i + 1))]);
    for (size_t i : order) {
        const int32_t closed = opened[i]->close();
        // Noted and not returned, so that the remaining instances are still closed.
        if (closed != 1) problems.add("instance " + std::to_string(i) + ": close answered " + std::to_string(closed));
    }
    return problems.text();
}

// Each cycle is a whole life of a new instance: open, process, one message where there are MIDI
// pins, close. The first cycle that fails ends the run, and its number is in the text.
std::string openCloseCycles(Context& context) {
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    for (int cycle = 1; cycle <= 1000; ++cycle) {
        const std::string where = "cycle " + std::to_string(cycle);
        OpenInstance instance;
        std::string problem;
        if (!instance.open(context, problem)) return where + ": " + problem;
        instance.instance->process();
        // A note on with velocity 64, whose note follows the cycle: cycle 60 gives 0x00403C90, and
        // cycle 128 comes round to note 0, 0x00400090.
        const uint32_t word = 0x00400090u + (uint32_t(cycle % 128) << 8);
        Problems problems;
        if (midi)
            deliverJudged(*instance.instance, instance.pins, where + ": " + messageText(1, 1, word, uint32_t(cycle)),
                          uint32_t(cycle), word, 0, problems);
        if (problems.any()) return problems.text();
        const int32_t closed = instance.close();
        if (closed != 1) return where + ": close answered " + std::to_string(closed);
    }
    return "";
}

}  // namespace semhost::validate
