/*
 * Runs work to its end on a new thread with a chosen stack size, and finds the lowest address of
 * the calling thread's stack.
 */
#include <pthread.h>

#include <cstring>

#include "host/semhost/validate/instruments/stack_depth.h"

namespace semhost::validate {

namespace {

void* runWork(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}

}  // namespace

std::string runOnThread(size_t stackSize, const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize);
    pthread_t thread;
    const int failed = pthread_create(&thread, &attributes, runWork, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error number and does not set errno.
    if (failed) return std::string("the check's thread did not start: ") + std::strerror(failed);
    // The thread holds only a pointer to work, so the caller must wait here to keep it alive.
    pthread_join(thread, nullptr);
    return "";
}

const unsigned char* stackFloor() {
    pthread_attr_t attributes;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return nullptr;
    // Gives the lowest address, not the end where the stack starts.
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    return static_cast<const unsigned char*>(low);
}

}  // namespace semhost::validate
