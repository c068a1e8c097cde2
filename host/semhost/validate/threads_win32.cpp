#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "host/semhost/validate/threads.h"

namespace semhost::validate {

namespace {

// Each thread reserves this much stack, not the program's default: what a
// job's memory limit counts of a stack may be all that is reserved.
constexpr SIZE_T stackBytes = 256 * 1024;

struct Start {
    std::function<void()> body;
    std::atomic<bool> started{false};
};

DWORD WINAPI runOne(void* start) {
    const std::shared_ptr<Start> one(*static_cast<std::shared_ptr<Start>*>(start));
    delete static_cast<std::shared_ptr<Start>*>(start);
    one->started = true;
    one->body();
    return 0;
}

HANDLE startOne(const std::shared_ptr<Start>& start) {
    auto* held = new std::shared_ptr<Start>(start);
    const HANDLE thread = CreateThread(nullptr, stackBytes, runOne, held, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) delete held;
    return thread;
}

}  // namespace

bool runThreads(int count, const std::function<void(int)>& body) {
    // Each waits until all have started: one that could not would be waited
    // for at the check's barrier for ever.
    std::atomic<int> go{0};
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        auto start = std::make_shared<Start>();
        start->body = [&body, &go, i] {
            while (go.load() == 0) SwitchToThread();
            if (go.load() == 1) body(i);
        };
        const HANDLE thread = startOne(start);
        if (!thread) break;
        threads.push_back(thread);
    }
    go = threads.size() == size_t(count) ? 1 : 2;
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    return threads.size() == size_t(count);
}

// Answers once the thread runs: it has passed through every library's thread
// attach by then, so that what watches new threads has seen it begin before
// anything else starts.
bool startDetached(const std::function<void()>& body) {
    auto start = std::make_shared<Start>();
    start->body = body;
    const HANDLE thread = startOne(start);
    if (!thread) return false;
    CloseHandle(thread);
    while (!start->started) SwitchToThread();
    return true;
}

}  // namespace semhost::validate
