#include "host/semhost/validate/instruments/watch.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/binding/binding.h"
#include "host/semhost/validate/instruments/checked_call.h"
#include "host/semhost/validate/instruments/crash_report.h"
#include "host/semhost/validate/instruments/faults.h"
#include "host/semhost/validate/instruments/heap.h"
#include "host/semhost/validate/instruments/image_state.h"
#include "host/semhost/validate/instruments/process_state.h"
#include "host/semhost/validate/instruments/stack_depth.h"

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
    void before(const char* entry, int32_t detail) noexcept override {
        setCrashCall(entry, detail);
        {
            const std::lock_guard<std::mutex> hold(callLock);
            lastCall = callName(entry, detail);
        }
        state_ = watch::readState();
        threads_ = watch::threadCount();
        // The record's reserved words are the host's: a call may not write them.
        const Instance* instance = Instance::Calling::current();
        record_ = instance && std::strcmp(entry, "makeModule") != 0 ? instance->binding() : nullptr;
        if (record_) readReserved(record_, reserved_);
        // Last: the stack below here is the call's.
        beforeCallOnStack();
    }
    void after(const char* entry, int32_t detail) noexcept override {
        // First, before anything else here writes below the caller.
        if (afterCallOnStack()) nameDeepestCall(callName(entry, detail));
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
        if (std::strcmp(entry, "dispatcher") == 0 && detail == dispatchClose && !heapsIntact())
            noteFault("the heap was corrupted during close (dispatcher code 1)");
        const int threads = watch::threadCount();
        if (threads_ >= 0 && threads > threads_)
            noteFault(callName(entry, detail) + " started a thread that was still running after it returned");
        const bool closed = std::strcmp(entry, "dispatcher") == 0 && detail == dispatchClose;
        // After close the record is gone.
        if (record_ && !closed) {
            int32_t now[5];
            readReserved(record_, now);
            for (int word = 0; word < 5; ++word)
                if (now[word] != reserved_[word]) {
                    noteFault(callName(entry, detail) + " wrote the binding record's reserved word at offset " +
                              std::to_string(word == 0 ? 16 : 28 + 4 * word) + ", which is the host's");
                    break;
                }
        }
        if (closed) afterLife();
    }

private:
    // What a life may not leave behind it. The image is compared after the
    // first lives and then after every 64th: a whole copy each time would
    // cost a thousand lives dear.
    void afterLife() {
        compareProcessState("at close (dispatcher code 1)", false);
        ++lives_;
        if ((lives_ & (lives_ - 1)) == 0 || lives_ % 64 == 0) compareImage("by close (dispatcher code 1)");
    }

    static void readReserved(const ModuleBinding* record, int32_t* words) {
        words[0] = record->reserved16;
        for (int word = 0; word < 4; ++word) words[1 + word] = record->reserved32[word];
    }

    ProcessorState state_;
    int threads_ = -1;
    unsigned lives_ = 0;
    const ModuleBinding* record_ = nullptr;
    int32_t reserved_[5] = {};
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
    // After the handlers of validate's own: the module is held to the rest.
    rememberProcessState();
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
    compareProcessState("once the check's instances were closed", true);
    compareImage("by the end of the check");
}

}  // namespace semhost::validate
