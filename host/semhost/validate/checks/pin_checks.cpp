// Pin descriptions: each on its own, and alike across instances.
#include "host/semhost/validate/checks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "host/semhost/failure.h"
#include "host/semhost/validate/instruments/watch.h"
#include "host/semhost/validate/support.h"
#include "host/semhost/validate/threads.h"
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

// The bytes a host writes into a pin's variable, by its data type.
size_t variableSize(int32_t dataType) {
    switch (dataType) {
    case pinDataEnumValue: return 2;
    case pinDataByteValue: return 1;
    case pinDataHostValue:
    case pinDataIntValue: return 4;
    default: return 0;
    }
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
        for (size_t j = 0; j < i; ++j) {
            const PinProperties& other = pins[0][j];
            if (!a.variable || !other.variable) continue;
            if (a.variable == other.variable) {
                problems.add(where + " shares its variable with " + pinText(int32_t(j)));
                continue;
            }
            // A host writes each setting whole: the bytes of one must not be
            // another's.
            const auto* start = static_cast<const unsigned char*>(a.variable);
            const auto* otherStart = static_cast<const unsigned char*>(other.variable);
            const size_t size = variableSize(a.dataType), otherSize = variableSize(other.dataType);
            if (size && otherSize && start < otherStart + otherSize && otherStart < start + size)
                problems.add(where + " variable (" + std::to_string(size) + " bytes) overlaps that of " +
                             pinText(int32_t(j)) + " (" + std::to_string(otherSize) +
                             " bytes): a host's write of one setting changes the other");
        }
        const auto* variable = static_cast<const unsigned char*>(a.variable);
        const auto* record = reinterpret_cast<const unsigned char*>(instances[0]->binding());
        if (variable && variable + 2 > record && variable < record + sizeof(ModuleBinding))
            problems.add(where + " variable lies inside the binding record");
    }
    return problems.text();
}

namespace {

// Every text of each description, read as soon as it is given: what a
// thread saw then.
std::vector<std::string> descriptionTexts(Instance& instance) {
    std::vector<std::string> texts;
    for (int32_t index = 0; index <= pinLimit; ++index) {
        PinProperties pin = filledRecord(0);
        if (instance.describePin(index, pin) == 0) break;
        // The list first: it is what a module most often builds on first use,
        // and each read takes a system call.
        const std::string list = pin.choiceList ? describedText(pin.choiceList) : "(none)";
        const std::string defaultText = pin.defaultText ? describedText(pin.defaultText) : "(none)";
        texts.push_back(std::to_string(pin.direction) + " " + std::to_string(pin.dataType) + " " +
                        std::to_string(pin.flags));
        texts.push_back(pin.name ? describedText(pin.name) : "(none)");
        texts.push_back(defaultText);
        texts.push_back(list);
    }
    return texts;
}

// How far apart the threads of a round start, in nanoseconds: all at once in
// the first, then in steps that grow round by round, over and over, so that
// one of them lands inside the window of a race, however short or long.
int64_t staggerOf(int round) {
    static const int64_t steps[] = {0, 50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 102400};
    return steps[size_t(round - 1) % std::size(steps)];
}

int64_t nanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string firstUseFromThreads(Context& context) {
    // Each round is a first use: on a fresh load, of which nothing but the
    // load has run, the threads make their first instances and describe
    // their pins, released together at a barrier. A race that one round
    // misses the next ones meet; the rounds stop at the first it shows in.
    constexpr int threads = 8, rounds = 50;
    std::vector<std::vector<std::string>> seen(threads);
    std::vector<char> made(threads, 0);
    Barrier start(threads + 1), end(threads + 1);
    std::atomic<bool> stop{false};
    // Released together at a barrier they spin at, each thread then waits
    // for its own moment, its number of steps after the release.
    std::atomic<int64_t> stagger{0};
    // What one thread alone sees on the load the runner made, the first use
    // of it: what every thread must see.
    std::vector<std::string> settled;
    {
        CheckHost host;
        const std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host);
        if (!instance) return "makeModule(0, 1) answered null";
        settled = descriptionTexts(*instance);
        instance->close();
    }
    std::string problem;
    // The watch counts threads; these are the check's own, and between the
    // rounds the library is loaded again, which is no call of a host's.
    pauseWatching();
    // Between rounds the threads sleep: spinning while a round loads the
    // library would take the processor from the load on a busy machine.
    std::mutex roundLock;
    std::condition_variable roundReady;
    int roundNumber = 0;
    const auto nextRound = [&] {
        {
            const std::lock_guard<std::mutex> hold(roundLock);
            ++roundNumber;
        }
        roundReady.notify_all();
    };
    const auto worker = [&](int t) {
        for (int done = 0;; ++done) {
            {
                std::unique_lock<std::mutex> hold(roundLock);
                roundReady.wait(hold, [&] { return roundNumber > done; });
            }
            start.wait();
            if (stop) return;
            const int64_t at = nanosecondsNow() + t * stagger;
            while (nanosecondsNow() < at) {}
            CheckHost host;
            const std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host);
            made[size_t(t)] = instance != nullptr;
            // Read before close: the texts may be the instance's.
            if (instance) {
                seen[size_t(t)] = descriptionTexts(*instance);
                instance->close();
            }
            end.wait();
        }
    };
    const auto rounds_ = [&] {
        for (int round = 1; round <= rounds; ++round) {
            context.library.reset();
            std::string error;
            if (!context.load(error)) {
                problem = "load " + std::to_string(round) + " failed: " + error;
                break;
            }
            stagger = staggerOf(round);
            nextRound();
            start.wait();
            end.wait();
            Problems found;
            const std::string load =
                rounds > 1 ? " on load " + std::to_string(round) + " of " + std::to_string(rounds) : std::string();
            for (int t = 0; t < threads; ++t) {
                const std::string where = "thread " + std::to_string(t + 1) + " of " + std::to_string(threads) + load;
                if (!made[size_t(t)]) {
                    found.add(where + ": makeModule(0, 1) answered null");
                    continue;
                }
                const std::vector<std::string>& texts = seen[size_t(t)];
                if (texts.size() != settled.size()) {
                    found.add(where + " saw " + std::to_string(texts.size() / 4) + " pins, not " +
                              std::to_string(settled.size() / 4));
                    continue;
                }
                static const char* const fields[] = {"direction, type or flags", "name", "default", "choice list"};
                for (size_t i = 0; i < texts.size(); ++i)
                    if (texts[i] != settled[i]) {
                        found.add(where + " saw " + pinText(int32_t(i / 4)) + " " + fields[i % 4] + " " +
                                  differenceText(texts[i], settled[i]));
                        break;
                    }
            }
            if (found.any()) {
                problem = found.text();
                break;
            }
        }
        stop = true;
        nextRound();
        start.wait();
    };
    const bool ran = runThreads(threads + 1, [&](int t) {
        if (t < threads)
            worker(t);
        else
            rounds_();
    });
    resumeWatching();
    if (!ran)
        return "the check's own " + std::to_string(threads) + " threads could not start beside what the module holds";
    return problem;
}

}  // namespace semhost::validate
