// Pin descriptions: each on its own, and alike across instances.
#include "host/semhost/validate/checks.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#include "host/semhost/failure.h"
#include "host/semhost/validate/instruments/watch.h"
#include "host/semhost/validate/support.h"
#include "host/text/escaping.h"

namespace semhost::validate {

namespace {

// Read as info and run read it: a list they take and a default they show
// pass here too.
void checkEnumPin(const std::string& where, const PinProperties& record, Problems& problems) {
    if (!record.choiceList) {
        problems.add(where + " has no choice list");
        return;
    }
    const PinDescription pin = readPinDescription(record, 0);
    if (!pin.choiceList.usable())
        problems.add(where + " choice list: " + pin.choiceList.problem);
    else if (record.defaultText && !pin.defaultChoice)
        problems.add(where + " " + pin.defaultProblem);
}

std::string describedText(const char* address) {
    const ModuleText text = readModuleText(address);
    return text.isRead() ? text.bytes : "(unreadable)";
}

}  // namespace

std::string pinDescriptions(Context& context) {
    Problems problems;
    CheckHost host;
    const std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host);
    if (!instance) return "makeModule(0, 1) answered null";
    int32_t index = 0;
    for (; index < pinLimit; ++index) {
        const std::string where = pinText(index);
        PinProperties zeroed = filledRecord(0);
        PinProperties patterned = filledRecord(0x5A);
        const int32_t answer = instance->describePin(index, zeroed);
        const int32_t again = instance->describePin(index, patterned);
        if (answer != 0 && answer != 1) problems.add(where + " answered " + std::to_string(answer) + ", not 0 or 1");
        if (again != answer)
            problems.add(where + " answered " + std::to_string(answer) + ", then " + std::to_string(again));
        if (answer == 0) {
            const PinProperties untouched = filledRecord(0x5A);
            if (std::memcmp(&patterned, &untouched, sizeof patterned) != 0)
                problems.add(where + " answered 0 but wrote");
            break;
        }
        const ModuleText name = readModuleText(zeroed.name);
        if (!zeroed.name)
            problems.add(where + " has no name");
        else if (!name.isRead())
            problems.add(where + " name " + name.problem());
        if (zeroed.direction != pinDirectionInput && zeroed.direction != pinDirectionOutput)
            problems.add(where + " direction is " + std::to_string(zeroed.direction));
        if (patterned.reserved != filledRecord(0x5A).reserved) problems.add(where + " wrote the reserved word");
        if (zeroed.dataType == pinDataEnumValue) checkEnumPin(where, zeroed, problems);
    }
    if (index == pinLimit) problems.add("more than " + std::to_string(pinLimit) + " pins described");
    for (int32_t outside : {-1, INT32_MIN, INT32_MAX}) {
        PinProperties record = filledRecord(0x5A);
        const int32_t answer = instance->describePin(outside, record);
        const PinProperties untouched = filledRecord(0x5A);
        if (answer != 0) problems.add(pinText(outside) + " answered " + std::to_string(answer));
        if (std::memcmp(&record, &untouched, sizeof record) != 0) problems.add(pinText(outside) + " wrote the record");
    }
    if (!host.requests.empty()) problems.add("a description asked the host something");
    return problems.text();
}

std::string descriptionsAcrossInstances(Context& context) {
    Problems problems;
    CheckHost hosts[2];
    const std::unique_ptr<Instance> instances[2] = {Instance::make(context.library->makeModule(), hosts[0]),
                                                    Instance::make(context.library->makeModule(), hosts[1])};
    if (!instances[0] || !instances[1]) return "makeModule(0, 1) answered null";
    const std::vector<PinProperties> pins[2] = {instances[0]->describePins(), instances[1]->describePins()};
    if (pins[0].size() != pins[1].size())
        problems.add("one instance describes " + std::to_string(pins[0].size()) + " pins, another " +
                     std::to_string(pins[1].size()));
    for (size_t i = 0; i < std::min(pins[0].size(), pins[1].size()); ++i) {
        const std::string where = pinText(int32_t(i));
        const PinProperties& a = pins[0][i];
        const PinProperties& b = pins[1][i];
        if (a.direction != b.direction || a.dataType != b.dataType || a.flags != b.flags)
            problems.add(where + " has another direction, type or flags in another instance");
        const struct {
            const char* field;
            const char* first;
            const char* second;
        } texts[] = {{"name", a.name, b.name},
                     {"default", a.defaultText, b.defaultText},
                     {"choice list", a.choiceList, b.choiceList}};
        for (const auto& text : texts)
            if (!text.first != !text.second || (text.first && describedText(text.first) != describedText(text.second)))
                problems.add(where + " " + text.field + " differs between instances");
        if (a.variable && (a.variable == b.variable)) problems.add(where + " variable is shared by two instances");
        if (!a.variable != !b.variable) problems.add(where + " has a variable in one instance only");
        for (size_t j = 0; j < i; ++j)
            if (a.variable && a.variable == pins[0][j].variable)
                problems.add(where + " shares its variable with " + pinText(int32_t(j)));
        const auto* variable = static_cast<const unsigned char*>(a.variable);
        const auto* record = reinterpret_cast<const unsigned char*>(instances[0]->binding());
        if (variable && variable + 2 > record && variable < record + sizeof(ModuleBinding))
            problems.add(where + " variable lies inside the binding record");
    }
    return problems.text();
}

namespace {

// Every text of a description, read now: what a thread saw.
std::vector<std::string> descriptionTexts(const std::vector<PinProperties>& pins) {
    std::vector<std::string> texts;
    for (const PinProperties& pin : pins) {
        texts.push_back(std::to_string(pin.direction) + " " + std::to_string(pin.dataType) + " " +
                        std::to_string(pin.flags));
        for (const char* text : {pin.name, pin.defaultText, pin.choiceList})
            texts.push_back(text ? describedText(text) : "(none)");
    }
    return texts;
}

}  // namespace

std::string firstUseFromThreads(Context& context) {
    // Nothing of the library has run in this process but its load: the
    // threads below make its first instances and describe their pins, all
    // released at once.
    constexpr int threads = 8;
    std::vector<std::vector<std::string>> seen(threads);
    std::vector<char> made(threads, 0);
    std::atomic<int> waiting{threads};
    // The watch counts threads; these are the check's own.
    pauseWatching();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            CheckHost host;
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            const std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host);
            if (!instance) return;
            made[size_t(t)] = 1;
            // Read before close: the texts may be the instance's.
            seen[size_t(t)] = descriptionTexts(instance->describePins());
            instance->close();
        });
    for (std::thread& thread : running) thread.join();
    resumeWatching();

    // What one thread alone sees once the library is in use.
    CheckHost host;
    const std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host);
    if (!instance) return "makeModule(0, 1) answered null after the threads";
    const std::vector<std::string> settled = descriptionTexts(instance->describePins());
    instance->close();
    Problems problems;
    for (int t = 0; t < threads; ++t) {
        const std::string where = "thread " + std::to_string(t + 1) + " of " + std::to_string(threads);
        if (!made[size_t(t)]) {
            problems.add(where + ": makeModule(0, 1) answered null");
            continue;
        }
        const std::vector<std::string>& texts = seen[size_t(t)];
        if (texts.size() != settled.size()) {
            problems.add(where + " saw " + std::to_string(texts.size() / 4) + " pins, not " +
                         std::to_string(settled.size() / 4));
            continue;
        }
        static const char* const fields[] = {"direction, type or flags", "name", "default", "choice list"};
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i] != settled[i]) {
                problems.add(where + " saw " + pinText(int32_t(i / 4)) + " " + fields[i % 4] + " " +
                             quoted(printable(texts[i])) + ", not " + quoted(printable(settled[i])));
                break;
            }
    }
    return problems.text();
}

}  // namespace semhost::validate
