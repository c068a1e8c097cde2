#include "host/semhost/validate/threads.h"

#include <thread>

namespace semhost::validate {

void Barrier::wait() {
    const unsigned generation = generation_.load();
    if (arrived_.fetch_add(1) + 1 == count_) {
        arrived_ = 0;
        generation_.fetch_add(1);
        return;
    }
    // Spinning, not sleeping: a thread woken by the system comes late, and
    // the point is that all of them go on within the same moment.
    while (generation_.load() == generation) std::this_thread::yield();
}

}  // namespace semhost::validate
