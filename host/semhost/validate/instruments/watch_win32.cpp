// The per-call watch on 32-bit Windows.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <vector>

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

// The threads of this process now, by id: a snapshot of the system, taken
// only at the start and the end of a check. A thread not yet begun counts.
std::vector<DWORD> threadIds() {
    std::vector<DWORD> ids;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ids.push_back(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

std::vector<DWORD> threadsAtStart;
// Each new thread is looked at once: the count is taken again and again
// while a check waits for the module's threads to end.
std::map<DWORD, bool> seenThreads;

// Whether a thread is the module's, by where it begins: one that a system
// library starts for a pool of its own (a timer queue, the thread pool, a
// multimedia timer) begins in that library and is not; one that the C
// runtime starts (_beginthreadex, under std::thread) is, as is one that
// begins in the module itself. semhost's own begin in semhost.exe.
bool startedByModule(DWORD id) {
    using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    static const Query query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    constexpr int startAddress = 9;  // ThreadQuerySetWin32StartAddress
    const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    if (!thread) return false;  // ended meanwhile
    void* start = nullptr;
    const bool known = query && query(thread, startAddress, &start, sizeof start, nullptr) == 0;
    CloseHandle(thread);
    if (!known) return true;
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

}  // namespace

void threadsStart() {
    threadsAtStart = threadIds();
    seenThreads.clear();
}
void threadsPaused() {}
void threadsResumed() {}

int moduleThreadsRunning() {
    int count = 0;
    for (const DWORD id : threadIds()) {
        if (std::find(threadsAtStart.begin(), threadsAtStart.end(), id) != threadsAtStart.end()) continue;
        const auto seen = seenThreads.find(id);
        count += seen != seenThreads.end() ? seen->second : (seenThreads[id] = startedByModule(id));
    }
    return count;
}

}  // namespace semhost::validate::watch
