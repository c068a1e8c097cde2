// Real-time safety: what the module calls of the system while its event and
// processing entries run. The module's import slots are redirected to
// counting thunks (realtime.h) for the one check that asks, so the module's
// calls are seen and nothing else's: the host's own allocations inside a
// request do not count, and no other check, nor semhost outside validate,
// pays anything.
#include "host/semhost/validate/instruments/realtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/support.h"

extern "C" {
[[gnu::used]] uintptr_t semhostWatchedThread = 0;
[[gnu::used]] uintptr_t semhostSlotCounts[semhost::validate::realtime::slots];
[[gnu::used]] void* semhostSlotTargets[semhost::validate::realtime::slots];
}

namespace semhost::validate {

namespace {

using realtime::watchedNames;

// The module's import slots redirected to the thunks while it lives.
class ImportWatch {
public:
    explicit ImportWatch(const void* inModule) {
        problem_ =
            realtime::findImports(inModule, table_, [this](void** slot, const char* name) { redirect(slot, name); });
    }
    ~ImportWatch() {
        for (const Patched& patched : patched_)
            realtime::writeSlot(table_, patched.slot, semhostSlotTargets[patched.thunk]);
    }
    ImportWatch(const ImportWatch&) = delete;
    ImportWatch& operator=(const ImportWatch&) = delete;

    const std::string& problem() const { return problem_; }

    // The counts of every slot now.
    std::vector<uintptr_t> counts() const {
        std::vector<uintptr_t> now;
        for (const Patched& patched : patched_)
            now.push_back(__atomic_load_n(&semhostSlotCounts[patched.thunk], __ATOMIC_RELAXED));
        return now;
    }
    // Which of watchedNames the slot at index is.
    size_t function(size_t index) const { return patched_[index].function; }

private:
    struct Patched {
        void** slot;
        int thunk;
        size_t function;
    };

    void redirect(void** slot, const char* name) {
        const char* const* const end = watchedNames + realtime::watchedNameCount;
        const auto watched =
            std::find_if(watchedNames, end, [name](const char* known) { return std::strcmp(known, name) == 0; });
        if (watched == end) return;
        const int thunk = int(patched_.size());
        if (thunk >= realtime::slots) return;
        semhostSlotTargets[thunk] = *slot;
        semhostSlotCounts[thunk] = 0;
        if (realtime::writeSlot(table_, slot, semhostSlotThunks[thunk]))
            patched_.push_back({slot, thunk, size_t(watched - watchedNames)});
    }

    realtime::ImportTable table_;
    std::vector<Patched> patched_;
    std::string problem_;
};

// The counts of one entry, by function (in the order of watchedNames), and
// the slowest of its calls.
struct EntryCalls {
    std::vector<std::pair<size_t, uint64_t>> byFunction;
    double slowestSeconds = 0;
    size_t slowestCall = 0;  // numbered from 1
    // How long each call took, by the kind of message it was given (0 for a
    // processing call).
    std::map<uint32_t, std::vector<double>> secondsByKind;
    size_t mostSends = 0, mostSendsCall = 0;

    void add(size_t function, uint64_t count) {
        auto found = std::find_if(byFunction.begin(), byFunction.end(),
                                  [function](const auto& known) { return known.first == function; });
        if (found == byFunction.end()) found = byFunction.insert(byFunction.end(), {function, 0});
        found->second += count;
        std::sort(byFunction.begin(), byFunction.end());
    }
};

// The block the check sets: a call that takes longer than it lasts, 2.667 ms,
// cannot keep up with the host's audio.
constexpr float budgetRate = 48000.0f;
constexpr int32_t budgetFrames = 128;
constexpr double budgetSeconds = budgetFrames / double(budgetRate);
// What one call may send: more is a flood no host's queue takes.
constexpr size_t sendBound = 4096;

// Runs call number of the module on the watched thread and adds what it
// called, how long it took and what it sent.
template <typename Call>
void watchCall(const ImportWatch& watch, const RecordingHost& host, EntryCalls& calls, size_t number, uint32_t kind,
               Call call) {
    const std::vector<uintptr_t> before = watch.counts();
    const size_t requests = host.requests.size();
    const auto start = std::chrono::steady_clock::now();
    semhostWatchedThread = realtime::currentThreadMark();
    call();
    semhostWatchedThread = 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > calls.slowestSeconds) {
        calls.slowestSeconds = seconds;
        calls.slowestCall = number;
    }
    calls.secondsByKind[kind].push_back(seconds);
    size_t sends = 0;
    for (size_t i = requests; i < host.requests.size(); ++i) sends += host.requests[i].code == requestSendMidi;
    if (sends > calls.mostSends) {
        calls.mostSends = sends;
        calls.mostSendsCall = number;
    }
    const std::vector<uintptr_t> after = watch.counts();
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i]) calls.add(watch.function(i), after[i] - before[i]);
}

std::string calledText(const char* entry, const EntryCalls& calls, const std::string& per) {
    std::string text;
    for (const auto& [function, count] : calls.byFunction)
        text += (text.empty() ? "" : ", ") + std::string(watchedNames[function]) + " " + std::to_string(count) +
                (count == 1 ? " time" : " times");
    return text.empty() ? text : std::string("the ") + entry + " called " + text + " " + per;
}

std::string millisecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000);
    return text;
}

std::string kindText(uint32_t kind) {
    static const char* const names[] = {"note-off",       "note-on",          "poly pressure", "control change",
                                        "program change", "channel pressure", "pitch bend",    "system"};
    char text[48];
    std::snprintf(text, sizeof text, "%s messages (0x%02X)", kind >= 0x80 ? names[(kind >> 4) - 8] : "", kind);
    return text;
}

// Time and sends. A call over the block's time now and then is the machine's
// doing (another process ran meanwhile), whatever the load; most calls of
// one kind over it are the module's.
std::string boundsText(const char* entry, const EntryCalls& calls, const char* callWord) {
    std::string text;
    for (const auto& [kind, times] : calls.secondsByKind) {
        if (times.size() < 16) continue;
        std::vector<double> sorted = times;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double median = sorted[sorted.size() / 2];
        if (median <= budgetSeconds) continue;
        text = std::string("the ") + entry + " took longer than a block lasts (" + millisecondsText(budgetSeconds) +
               " for " + std::to_string(budgetFrames) + " frames at 48000 Hz) in most of its " +
               std::to_string(times.size()) + " calls" + (kind ? " with " + kindText(kind) : "") + ", half of them " +
               millisecondsText(median) + " or more, the slowest " + millisecondsText(calls.slowestSeconds) + " (" +
               callWord + " " + std::to_string(calls.slowestCall) + ")";
        break;
    }
    if (calls.mostSends > sendBound)
        text += (text.empty() ? "the " : "; the ") + std::string(entry) + " sent " + std::to_string(calls.mostSends) +
                " messages in one call (" + callWord + " " + std::to_string(calls.mostSendsCall) + "), more than the " +
                std::to_string(sendBound) + " a call may send";
    return text;
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> realtime::countImportCalls(const void* inModule,
                                                                         const std::function<void()>& work,
                                                                         std::string& problem) {
    std::vector<std::pair<std::string, uint64_t>> calls;
    const ImportWatch watch(inModule);
    problem = watch.problem();
    if (!problem.empty()) return calls;
    EntryCalls counted;
    watchCall(watch, RecordingHost(), counted, 1, 0, work);
    for (const auto& [function, count] : counted.byFunction) calls.emplace_back(watchedNames[function], count);
    return calls;
}

std::string realTimeSafety(Context& context) {
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return problem;
    const bool hearsMidi = std::any_of(instance.pins.begin(), instance.pins.end(), [](const PinProperties& pin) {
        return pin.dataType == pinDataMidi && pin.direction == pinDirectionInput;
    });
    instance.instance->dispatch(dispatchSetSampleRate, 0, 0, 0, budgetRate);
    instance.instance->dispatch(dispatchSetBlockSize, 0, budgetFrames);
    Random random(context.seed);
    const auto oneMessage = [&] {
        const uint32_t word = randomMessage(random);
        const uint32_t clock = random.word();
        instance.instance->deliverMidi(clock, word);
    };
    // A first call may set up what later ones use; what counts is what the
    // calls keep doing.
    for (int call = 0; call < 16; ++call) {
        if (hearsMidi) oneMessage();
        instance.instance->process();
        instance.host.clear();
    }
    const ImportWatch watch(reinterpret_cast<const void*>(context.library->makeModule()));
    if (!watch.problem().empty()) return "";
    const size_t total = 3000;
    EntryCalls events, processing;
    for (size_t number = 0; number < total; ++number) {
        if (hearsMidi) {
            const uint32_t word = randomMessage(random);
            const uint32_t clock = random.word();
            watchCall(watch, instance.host, events, number + 1, word & 0xF0u,
                      [&] { instance.instance->deliverMidi(clock, word); });
        }
        watchCall(watch, instance.host, processing, number + 1, 0, [&] { instance.instance->process(); });
        instance.host.clear();
    }
    instance.close();
    std::string text = calledText(entryName(Entry::eventEntry), events, "for " + std::to_string(total) + " messages");
    const std::string processed =
        calledText(entryName(Entry::processingEntry), processing, "in " + std::to_string(total) + " calls");
    if (!processed.empty()) text += (text.empty() ? "" : "; ") + processed;
    for (const std::string& bound :
         {boundsText("event entry", events, "message"), boundsText("processing entry", processing, "call")})
        if (!bound.empty()) text += (text.empty() ? "" : "; ") + bound;
    if (text.empty()) return "";
    const bool eventsSlower = events.slowestSeconds >= processing.slowestSeconds;
    return text + "; the slowest call took " +
           millisecondsText(eventsSlower ? events.slowestSeconds : processing.slowestSeconds) + " (" +
           entryName(eventsSlower ? Entry::eventEntry : Entry::processingEntry) + ")";
}

}  // namespace semhost::validate
