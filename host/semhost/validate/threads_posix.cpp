#include <pthread.h>

#include <stdexcept>
#include <vector>

#include "host/semhost/validate/threads.h"

namespace semhost::validate {

namespace {

struct Start {
    const std::function<void(int)>* body;
    int index;
};

void* runOne(void* start) {
    const Start& one = *static_cast<const Start*>(start);
    (*one.body)(one.index);
    return nullptr;
}

}  // namespace

// The system's default stack is as large as the stack limit (8 MB,
// typically), all of it address space that a check's memory bound counts.
void runThreads(int count, const std::function<void(int)>& body) {
    constexpr size_t stackBytes = 512 * 1024;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    std::vector<Start> starts(static_cast<size_t>(count));
    std::vector<pthread_t> threads;
    for (int i = 0; i < count; ++i) {
        starts[size_t(i)] = {&body, i};
        pthread_t thread;
        if (pthread_create(&thread, &attributes, runOne, &starts[size_t(i)]) != 0) break;
        threads.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    if (threads.size() != size_t(count)) throw std::runtime_error("a thread of the check's own did not start");
}

}  // namespace semhost::validate
