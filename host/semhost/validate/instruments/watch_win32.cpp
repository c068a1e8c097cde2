// The per-call watch on 32-bit Windows.
#include <windows.h>

#include <atomic>
#include <cwchar>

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

// The threads the module started while the watch was on, by id: each passes
// through the program's own TLS callback as it begins and as it ends. A
// thread that a system library starts for a pool of its own (a timer queue,
// the thread pool, a multimedia timer) begins in that library and is not the
// module's; one that the C runtime starts (_beginthreadex, under std::thread)
// is, as is one that begins in the module itself.
std::atomic<DWORD> moduleThreads[64];

bool startedByModule() {
    using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    static const Query query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    constexpr int startAddress = 9;  // ThreadQuerySetWin32StartAddress
    void* start = nullptr;
    if (!query || query(GetCurrentThread(), startAddress, &start, sizeof start, nullptr) != 0) return true;
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(start), &module))
        return true;
    if (module == GetModuleHandleA(nullptr)) return false;
    wchar_t path[MAX_PATH] = L"", system[MAX_PATH] = L"";
    if (!GetModuleFileNameW(module, path, MAX_PATH) || !GetSystemDirectoryW(system, MAX_PATH)) return true;
    const wchar_t* base = std::wcsrchr(path, L'\\');
    base = base ? base + 1 : path;
    if (_wcsnicmp(base, L"msvcr", 5) == 0 || _wcsnicmp(base, L"ucrtbase", 8) == 0) return true;
    return _wcsnicmp(path, system, std::wcslen(system)) != 0;
}

void NTAPI threadStarts(PVOID, DWORD reason, PVOID) {
    const DWORD self = GetCurrentThreadId();
    if (reason == DLL_THREAD_DETACH) {
        for (std::atomic<DWORD>& slot : moduleThreads) {
            DWORD id = self;
            slot.compare_exchange_strong(id, 0);
        }
        return;
    }
    if (reason != DLL_THREAD_ATTACH || !watching() || !startedByModule()) return;
    for (std::atomic<DWORD>& slot : moduleThreads) {
        DWORD none = 0;
        if (slot.compare_exchange_strong(none, self)) return;
    }
}

}  // namespace

void threadsStart() {
    for (std::atomic<DWORD>& slot : moduleThreads) slot = 0;
}
void threadsPaused() {}
void threadsResumed() {}

int moduleThreadsRunning() {
    int count = 0;
    for (const std::atomic<DWORD>& slot : moduleThreads) count += slot.load() != 0;
    return count;
}

}  // namespace semhost::validate::watch

extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK semhostThreadStarts =
    semhost::validate::watch::threadStarts;
