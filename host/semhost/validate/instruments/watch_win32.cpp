// The per-call watch on 32-bit Windows.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include "host/semhost/validate/instruments/watch.h"

namespace semhost::validate::watch {

ProcessorState readState() {
    ProcessorState state;
    unsigned long flags = 0;
    asm volatile("fnstcw %0\n\tstmxcsr %1\n\tpushfl\n\tpopl %2" : "=m"(state.x87), "=m"(state.mxcsr), "=r"(flags));
    state.direction = flags & 0x400;
    return state;
}

void restoreState(const ProcessorState& state) {
    asm volatile("fldcw %0\n\tldmxcsr %1\n\tcld" : : "m"(state.x87), "m"(state.mxcsr));
}

namespace {

// Counting a process's threads on Windows means a snapshot of the whole
// system, far too slow to take around every call. Instead every new thread
// passes through the program's own TLS callback, which blames the call that
// was running then, or had just returned: a thread a call starts may begin to
// run only after the call has returned.
void NTAPI threadStarts(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH) threadStarted();
}

}  // namespace

int threadCount() { return -1; }

// The same count once, for the whole check: a thread not yet begun counts.
int threadsNow() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == self;
    CloseHandle(snapshot);
    return count;
}

}  // namespace semhost::validate::watch

extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK semhostThreadStarts =
    semhost::validate::watch::threadStarts;
