#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <memory>

#include <vector>

#include "host/semhost/validate/threads.h"

namespace semhost::validate {

namespace {

struct Start {
    const std::function<void(int)>* body;
    int index;
    // 0 while the threads are started, then 1 to run or 2 when one of them
    // could not be: the others would wait for it for ever.
    std::atomic<int>* go;
};

void* runOne(void* start) {
    const Start& one = *static_cast<const Start*>(start);
    while (one.go->load() == 0) sched_yield();
    if (one.go->load() == 1) (*one.body)(one.index);
    return nullptr;
}

}  // namespace

// The system's default stack is as large as the stack limit (8 MB,
// typically), all of it address space that a check's memory bound counts.
constexpr size_t stackBytes = 512 * 1024;

bool runThreads(int count, const std::function<void(int)>& body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    std::vector<Start> starts(static_cast<size_t>(count));
    std::vector<pthread_t> threads;
    std::atomic<int> go{0};
    for (int i = 0; i < count; ++i) {
        starts[size_t(i)] = {&body, i, &go};
        pthread_t thread;
        if (pthread_create(&thread, &attributes, runOne, &starts[size_t(i)]) != 0) break;
        threads.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    go = threads.size() == size_t(count) ? 1 : 2;
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    return threads.size() == size_t(count);
}

namespace {
void* runDetached(void* body) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}
}  // namespace

bool startDetached(const std::function<void()>& body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* owned = new std::function<void()>(body);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, runDetached, owned) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) delete owned;
    return started;
}

}  // namespace semhost::validate
