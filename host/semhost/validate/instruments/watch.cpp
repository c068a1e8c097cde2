#include "host/semhost/validate/instruments/watch.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "host/binding/binding.h"
#include "host/semhost/validate/instruments/checked_call.h"
#include "host/semhost/validate/instruments/crash_report.h"
#include "host/semhost/validate/instruments/faults.h"
#include "host/semhost/validate/instruments/heap.h"

namespace semhost::validate {

namespace {

using watch::ProcessorState;

// Off before the watch begins and while a check runs threads of its own.
std::atomic<bool> watching{false};

// The call running now, or the last one that ran, as failures name it.
std::mutex callLock;
std::string lastCall;

std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

class Watcher : public CallWatcher {
public:
    void before(Entry entry, int32_t detail) noexcept override {
        setCrashCall(entry, detail);
        {
            const std::lock_guard<std::mutex> hold(callLock);
            lastCall = callName(entry, detail);
        }
        state_ = watch::readState();
        threads_ = watch::threadCount();
    }
    void after(Entry entry, int32_t detail) noexcept override {
        const ProcessorState now = watch::readState();
        if (now.x87 != state_.x87 || now.mxcsr != state_.mxcsr || now.direction != state_.direction) {
            // Put back before anything else runs: copying a text with the
            // direction flag set runs backwards through memory.
            watch::restoreState(state_);
            std::string what;
            if (now.x87 != state_.x87)
                what = "the x87 control word " + hex(now.x87, 4) + " (it was " + hex(state_.x87, 4) + ")";
            else if (now.mxcsr != state_.mxcsr)
                what = "MXCSR " + hex(now.mxcsr, 4) + " (it was " + hex(state_.mxcsr, 4) + ")";
            else
                what = "the direction flag set";
            noteFault(callName(entry, detail) + " returned with " + what);
        }
        // Every heap after every close, where heaps are checked when asked.
        if (entry == Entry::dispatcher && detail == dispatchClose && !heapsIntact())
            noteFault("the heap was corrupted during close (dispatcher code 1)");
        const int threads = watch::threadCount();
        if (threads_ >= 0 && threads > threads_)
            noteFault(callName(entry, detail) + " started a thread that was still running after it returned");
    }

private:
    ProcessorState state_;
    int threads_ = -1;
};

Watcher watcher;
int threadsAtStart = -1;

}  // namespace

void watch::threadStarted() {
    if (!watching) return;
    std::string call;
    {
        const std::lock_guard<std::mutex> hold(callLock);
        call = lastCall;
    }
    if (!call.empty()) noteFault(call + " started a thread that was still running after it returned");
}

void watchEveryCall() {
    catchCrashes();
    moduleCaller = checkedCall;
    resumeWatching();
}

void pauseWatching() {
    watching = false;
    watchCalls(nullptr);
}

void resumeWatching() {
    // Counted from here: a check's own threads may leave one of the runtime's
    // behind (a sanitizer's, say).
    threadsAtStart = watch::threadsNow();
    watchCalls(&watcher);
    watching = true;
}

void finishWatching() {
    pauseWatching();
    const int threads = watch::threadsNow();
    if (threadsAtStart >= 0 && threads > threadsAtStart && notedFaults().empty()) {
        const std::lock_guard<std::mutex> hold(callLock);
        noteFault(std::to_string(threads - threadsAtStart) +
                  " more thread(s) ran at the end of the check than at its start; the last call was " + lastCall);
    }
}

}  // namespace semhost::validate
