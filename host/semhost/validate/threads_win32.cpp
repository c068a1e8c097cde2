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

bool startDetached(const std::function<void()>& body) {
    std::thread(body).detach();
    return true;
}

}  // namespace semhost::validate
