// Instances: refused and accepted creations, the binding record, many
// instances at once and many lives in a row.
#include "host/semhost/validate/checks.h"

#include <climits>
#include <cstring>

#include "host/semhost/failure.h"
#include "host/semhost/validate/support.h"

namespace semhost::validate {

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
    if (!host.requests.empty()) problems.add("a refused creation asked the host something");
    return problems.text();
}

std::string bindingRecord(Context& context) {
    Problems problems;
    CheckHost firstHost, secondHost;
    const std::unique_ptr<Instance> first = Instance::make(context.makeModule, firstHost);
    const std::unique_ptr<Instance> second = Instance::make(context.makeModule, secondHost);
    if (!first || !second) return "makeModule(0, 1) answered null";
    checkRecord(*first, problems);
    checkRecord(*second, problems);
    if (first->binding() == second->binding()) problems.add("two creations answered the same record");
    if (first->binding()->moduleObject == second->binding()->moduleObject)
        problems.add("two instances share one module object");
    for (Instance* instance : {first.get(), second.get()}) {
        const int32_t answer = instance->close();
        if (answer != 1) problems.add("close answered " + std::to_string(answer) + ", not 1");
    }
    return problems.text();
}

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
    for (int i = 0; i < 3; ++i) instance->process();
    const int32_t answer = instance->close();
    if (answer != 1) problems.add("close answered " + std::to_string(answer) + ", not 1");
    return problems.text();
}

std::string manyInstances(Context& context) {
    Problems problems;
    std::vector<PinProperties> pins;
    std::string problem;
    if (!learnPins(context, pins, problem)) return problem;
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    const size_t instances = 64, perInstance = 40;
    std::vector<std::unique_ptr<CheckHost>> hosts;
    std::vector<std::unique_ptr<Instance>> modules;
    for (size_t i = 0; i < instances; ++i) {
        hosts.push_back(std::make_unique<CheckHost>());
        hosts.back()->pinCount = static_cast<int32_t>(pins.size());
        modules.push_back(Instance::make(context.makeModule, *hosts.back()));
        if (!modules.back()) return "instance " + std::to_string(i) + ": makeModule(0, 1) answered null";
        modules.back()->open();
        hosts.back()->clear();
    }
    for (size_t i = 0; i < instances; ++i)
        for (size_t j = 0; j < i; ++j)
            if (modules[i]->binding() == modules[j]->binding() ||
                modules[i]->binding()->moduleObject == modules[j]->binding()->moduleObject)
                problems.add("instances " + std::to_string(j) + " and " + std::to_string(i) + " share a record");

    Random random(context.seed);
    if (midi) {
        struct Delivered {
            uint32_t clock, word;
        };
        std::vector<std::vector<Delivered>> streams(instances);
        for (size_t step = 0; step < instances * perInstance; ++step) {
            size_t target = random.below(uint32_t(instances));
            while (streams[target].size() == perInstance) target = (target + 1) % instances;
            const Delivered message{random.word(), randomMessage(random)};
            streams[target].push_back(message);
            modules[target]->deliverMidi(message.clock, message.word);
        }
        for (size_t i = 0; i < instances; ++i) {
            const std::vector<SentMidi> sent = hosts[i]->sent();
            const std::string where = "instance " + std::to_string(i);
            if (sent.size() != perInstance) {
                problems.add(where + " sent " + std::to_string(sent.size()) + " messages for its " +
                             std::to_string(perInstance));
                continue;
            }
            for (size_t k = 0; k < perInstance; ++k) {
                const Delivered& in = streams[i][k];
                if (sent[k].pin != 1 || sent[k].clock != in.clock || !passedThrough(in.word, sent[k].word)) {
                    problems.add(where + " " + messageText(k + 1, perInstance, in.word, in.clock) + " left as " +
                                 hexWord(sent[k].word) + " at clock " + std::to_string(sent[k].clock) + " on " +
                                 pinText(sent[k].pin));
                    break;
                }
            }
        }
    } else {
        for (const std::unique_ptr<Instance>& module : modules) module->process();
    }
    // Closed in an order of their own, not that of creation.
    std::vector<size_t> order(instances);
    for (size_t i = 0; i < instances; ++i) order[i] = i;
    for (size_t i = instances - 1; i > 0; --i) std::swap(order[i], order[random.below(uint32_t(i + 1))]);
    for (size_t i : order) {
        const int32_t closed = modules[i]->close();
        if (closed != 1) problems.add("instance " + std::to_string(i) + ": close answered " + std::to_string(closed));
    }
    return problems.text();
}

std::string openCloseCycles(Context& context) {
    std::vector<PinProperties> pins;
    std::string problem;
    if (!learnPins(context, pins, problem)) return problem;
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    CheckHost host;
    host.pinCount = static_cast<int32_t>(pins.size());
    for (int cycle = 1; cycle <= 1000; ++cycle) {
        const std::string where = "cycle " + std::to_string(cycle);
        const std::unique_ptr<Instance> instance = Instance::make(context.makeModule, host);
        if (!instance) return where + ": makeModule(0, 1) answered null";
        instance->open();
        instance->process();
        const uint32_t word = 0x00400090u + (uint32_t(cycle % 128) << 8);
        uint32_t out = 0;
        if (midi && !forwardOnce(*instance, uint32_t(cycle), word, 0, out, problem))
            return where + ": " + messageText(1, 1, word, uint32_t(cycle)) + " " + problem;
        const int32_t closed = instance->close();
        if (closed != 1) return where + ": close answered " + std::to_string(closed);
        host.clear();
    }
    return "";
}

}  // namespace semhost::validate
