// Threads of a check's own, and a barrier that releases them together, so
// that a race in the module happens rather than is hoped for.
#pragma once

#include <atomic>
#include <functional>

namespace semhost::validate {

// Runs body(0) to body(count - 1), each on a thread of its own, and waits
// for all of them. Their stacks are small, so that the check's own threads
// take little of the check's memory bound, whatever the system's default.
// False, and nothing run, when not every thread could start.
bool runThreads(int count, const std::function<void(int)>& body);

// Starts body on a thread of its own, as small, that runs on after this
// returns and is never waited for. False when it could not start.
bool startDetached(const std::function<void()>& body);

// count threads meet here: none goes on before all have come, and then all
// go on at once. It can be passed again and again.
class Barrier {
public:
    explicit Barrier(int count) : count_(count) {}
    void wait();

private:
    const int count_;
    std::atomic<int> arrived_{0};
    std::atomic<unsigned> generation_{0};
};

}  // namespace semhost::validate
