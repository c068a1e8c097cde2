// The per-call watch natively, on x86-64.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/semhost/validate/instruments/watch.h"

namespace semhost::validate::watch {

ProcessorState readState() {
    ProcessorState state;
    unsigned long long flags = 0;
    // Clear of the red zone, which the compiler may be using.
    asm volatile("fnstcw %0\n\tstmxcsr %1\n\tsub $128, %%rsp\n\tpushfq\n\tpopq %2\n\tadd $128, %%rsp"
                 : "=m"(state.x87), "=m"(state.mxcsr), "=r"(flags));
    state.direction = flags & 0x400;
    return state;
}

void restoreState(const ProcessorState& state) {
    asm volatile("fldcw %0\n\tldmxcsr %1\n\tcld" : : "m"(state.x87), "m"(state.mxcsr));
}

namespace {

// The kernel's own count, read without an allocation.
int threadCount() {
    char text[1024];
    const int file = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (got <= 0) return -1;
    text[got] = 0;
    // The name may hold anything; the fields after its last ')' are fixed:
    // state is the 3rd of the line, the thread count the 20th.
    const char* at = std::strrchr(text, ')');
    if (!at) return -1;
    for (int field = 2; field < 20 && at; ++field) at = std::strchr(at + 1, ' ');
    return at ? std::atoi(at + 1) : -1;
}

// Natively the threads are counted: those beyond the check's start are the
// module's, once the check's own have ended.
int threadsAtStart = -1;
int threadsAtPause = -1;

}  // namespace

void threadsStart() { threadsAtStart = threadCount(); }
void threadsPaused() { threadsAtPause = threadCount(); }

// The check's own threads have ended; one the runtime keeps after them (a
// sanitizer's, say) is not the module's.
void threadsResumed() {
    if (threadsAtPause < 0 || threadsAtStart < 0) return;
    if (!settles([] { return threadCount() <= threadsAtPause; })) threadsAtStart += threadCount() - threadsAtPause;
}

int moduleThreadsRunning() {
    const int now = threadCount();
    return threadsAtStart < 0 || now < 0 ? 0 : now - threadsAtStart;
}

}  // namespace semhost::validate::watch
