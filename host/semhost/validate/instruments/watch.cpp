#include "host/semhost/validate/instruments/watch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "host/binding/binding.h"
#include "host/semhost/validate/instruments/checked_call.h"
#include "host/semhost/validate/instruments/crash_report.h"
#include "host/semhost/validate/instruments/faults.h"
#include "host/semhost/validate/instruments/heap.h"
#include "host/semhost/validate/threads.h"

namespace semhost::validate {

namespace {

using watch::ProcessorState;
using Clock = std::chrono::steady_clock;

// The control bits of the x87 control word and of MXCSR (rounding,
// precision, exception masks, flush to zero, denormals are zero). The status
// flags are not kept: any arithmetic may set them.
constexpr uint16_t x87ControlBits = 0x1F3F;
constexpr uint32_t mxcsrControlBits = 0xFFC0;

// Off before the watch begins and while a check runs threads of its own.
std::atomic<bool> watchOn{false};

// The call running now, or the last one that ran, as failures name it; and
// how long the calls took, for a check that runs out of time to say where
// its time went: the call running now, the slowest ones and each entry's
// total. Under callLock.
std::mutex callLock;
std::string lastCall;
struct CallTime {
    const char* entry = nullptr;
    int32_t detail = 0;
    uint64_t count = 0;
    double seconds = 0;
};
bool callRunning = false;
Clock::time_point callStarted;
CallTime slowest[3];
CallTime totals[16];

void timeCall(const char* entry, int32_t detail, double seconds) {
    for (CallTime& total : totals) {
        if (total.entry && (std::strcmp(total.entry, entry) != 0 || total.detail != detail)) continue;
        total.entry = entry;
        total.detail = detail;
        ++total.count;
        total.seconds += seconds;
        break;
    }
    size_t at = std::size(slowest);
    while (at > 0 && (!slowest[at - 1].entry || slowest[at - 1].seconds < seconds)) --at;
    if (at == std::size(slowest)) return;
    for (size_t i = std::size(slowest) - 1; i > at; --i) slowest[i] = slowest[i - 1];
    slowest[at] = {entry, detail, 1, seconds};
}

std::string milliseconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 0.01 ? "%.2f ms" : "%.0f ms", seconds * 1000);
    return text;
}

std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string x87Left(int values) {
    char text[64];
    return watch::x87ValuesText(values, text, sizeof text);
}

class Watcher : public CallWatcher {
public:
    void before(const char* entry, int32_t detail) noexcept override {
        setCrashCall(entry, detail);
        {
            const std::lock_guard<std::mutex> hold(callLock);
            lastCall = callName(entry, detail);
            callRunning = true;
            callStarted = Clock::now();
        }
        const Instance* instance = Instance::beingCalled();
        reservedKnown_ = instance && instance->binding();
        if (reservedKnown_) reserved_ = reservedWords(*instance->binding());
        state_ = watch::readState();
    }
    void after(const char* entry, int32_t detail) noexcept override {
        // First, and put back before anything else runs: a system call clears
        // the direction flag on its way back (under Wine), copying a text
        // with it set runs backwards through memory, and a full x87 stack
        // turns the next value loaded into a NaN.
        const ProcessorState now = watch::readState();
        const int values = watch::x87Values();
        const bool x87Changed = (now.x87 ^ state_.x87) & x87ControlBits;
        const bool mxcsrChanged = (now.mxcsr ^ state_.mxcsr) & mxcsrControlBits;
        const bool changed = x87Changed || mxcsrChanged || now.direction != state_.direction;
        if (changed) watch::restoreState(state_);
        if (values > 0) watch::emptyX87();
        const Clock::time_point ended = Clock::now();
        {
            const std::lock_guard<std::mutex> hold(callLock);
            callRunning = false;
            timeCall(entry, detail, std::chrono::duration<double>(ended - callStarted).count());
        }
        if (changed) {
            std::string what;
            if (x87Changed)
                what = "the x87 control word " + hex(now.x87, 4) + " (it was " + hex(state_.x87, 4) + ")";
            else if (mxcsrChanged)
                what = "MXCSR " + hex(now.mxcsr, 4) + " (it was " + hex(state_.mxcsr, 4) + ")";
            else
                what = "the direction flag set";
            noteFault(callName(entry, detail) + " returned with " + what);
        }
        // Every call finds the stack empty; a value left there overflows it
        // in a later call, far from where it was left.
        if (values > 0)
            noteFault(callName(entry, detail) + " returned with " + x87Left(values) +
                      ", which every call leaves empty");
        const bool closing = std::strcmp(entry, "dispatcher") == 0 && detail == dispatchClose;
        // The record's reserved words are the host's: the module sets them to
        // 0 when it makes the record and never again. Closed, the record is
        // gone.
        if (const Instance* instance = Instance::beingCalled();
            instance && instance->binding() && reservedKnown_ && !closing) {
            if (reservedWords(*instance->binding()) != reserved_)
                noteFault(callName(entry, detail) +
                          " wrote a reserved word of the binding record (at 16, or from 32 on), which the host keeps");
        }
        // Every heap after every close, where heaps are checked when asked.
        if (closing && !heapsIntact()) noteFault("the heap was corrupted during close (dispatcher code 1)");
    }

private:
    using Reserved = std::array<int32_t, 5>;
    static Reserved reservedWords(const ModuleBinding& record) {
        return {record.reserved16, record.reserved32[0], record.reserved32[1], record.reserved32[2],
                record.reserved32[3]};
    }

    ProcessorState state_;
    bool reservedKnown_ = false;
    Reserved reserved_{};
};

Watcher watcher;

std::string whereTimeWent() {
    const std::lock_guard<std::mutex> hold(callLock);
    std::string text;
    if (callRunning)
        text = lastCall + " had run for " +
               milliseconds(std::chrono::duration<double>(Clock::now() - callStarted).count());
    else
        text = "no call into the module ran" + (lastCall.empty() ? std::string() : "; the last was " + lastCall);
    std::string slow;
    for (const CallTime& call : slowest)
        if (call.entry)
            slow += (slow.empty() ? "" : ", ") + callName(call.entry, call.detail) + " " + milliseconds(call.seconds);
    if (!slow.empty()) text += "; the slowest calls before it: " + slow;
    const CallTime* most = nullptr;
    for (const CallTime& total : totals)
        if (total.entry && (!most || total.seconds > most->seconds)) most = &total;
    if (most)
        text += "; " + callName(most->entry, most->detail) + " took " + milliseconds(most->seconds) + " in " +
                std::to_string(most->count) + (most->count == 1 ? " call" : " calls");
    return text;
}

}  // namespace

int watch::x87Values() {
    // The abridged tag word of FXSAVE, one bit per register, read without
    // changing anything.
    alignas(16) unsigned char area[512];
    asm volatile("fxsave %0" : "=m"(area));
    return __builtin_popcount(area[4]);
}

void watch::emptyX87() { asm volatile("emms"); }

const char* watch::x87ValuesText(int values, char* out, int room) {
    std::snprintf(out, size_t(room), "%d %s on the x87 register stack", values, values == 1 ? "value" : "values");
    return out;
}

bool watch::settles(const std::function<bool()>& done) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

void noteNearTheDeadline(int timeoutSeconds) {
    // Before the sandbox ends the process: a fifth of the time early, at most
    // half a second.
    const double early = std::min(0.5, timeoutSeconds * 0.2);
    const auto at = Clock::now() + std::chrono::duration<double>(timeoutSeconds - early);
    startDetached([at, timeoutSeconds, early] {
        std::this_thread::sleep_until(at);
        const std::string note = whereTimeWent();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", timeoutSeconds - early);
        std::fprintf(stderr, "%s%s s %s\n", deadlineNote, seconds, note.c_str());
        std::fflush(stderr);
    });
}

void watchEveryCall() {
    catchCrashes();
    catchEscapedExceptions();
    moduleCaller = checkedCall;
    watch::threadsStart();
    watchCalls(&watcher);
    watchOn = true;
}

void pauseWatching() {
    watchOn = false;
    watchCalls(nullptr);
    watch::threadsPaused();
}

void resumeWatching() {
    watch::threadsResumed();
    watchCalls(&watcher);
    watchOn = true;
}

void finishWatching() {
    watchOn = false;
    watchCalls(nullptr);
    // Every instance is closed now, and the library is about to unload: a
    // thread of the module's that still runs would run code that is gone.
    if (watch::settles([] { return watch::moduleThreadsRunning() <= 0; })) return;
    const int running = watch::moduleThreadsRunning();
    const std::lock_guard<std::mutex> hold(callLock);
    noteFault(std::to_string(running) + (running == 1 ? " thread" : " threads") +
              " that the module started still ran once every instance was closed, before the library unloads "
              "(the last call was " +
              lastCall + ")");
}

}  // namespace semhost::validate
