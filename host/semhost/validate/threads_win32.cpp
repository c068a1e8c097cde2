#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "host/semhost/validate/threads.h"

namespace semhost::validate {

// A thread's stack on Windows is reserved, not committed: it takes of the
// job's memory only what it uses.
bool runThreads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
    for (std::thread& thread : threads) thread.join();
    return true;
}

// Answers once the thread runs: it has passed through every library's thread
// attach by then, so that what watches new threads has seen it begin before
// anything else starts.
bool startDetached(const std::function<void()>& body) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::thread([body, started] {
        *started = true;
        body();
    }).detach();
    while (!*started) std::this_thread::yield();
    return true;
}

}  // namespace semhost::validate
