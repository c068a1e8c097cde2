// What the host sees of every call and request while a check runs, whatever
// the check: the processor state a call leaves, the threads it leaves
// running, the words of each request that must be zero.
#include <cxxabi.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "host/semhost/validate/support.h"
#include "host/semhost/validate/threads.h"
#include "host/text/escaping.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

// checked_call.cpp
extern "C" uintptr_t semhostCallChecked(const void* entry, uint32_t offset, const uintptr_t* words, uint32_t count,
                                        float floatValue, uint32_t* changed);

namespace semhost::validate {

size_t pageSize() {
#ifdef _WIN32
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
#else
    return size_t(sysconf(_SC_PAGESIZE));
#endif
}

namespace {

std::mutex faultLock;
std::vector<std::string> faults;
size_t faultsDropped = 0;

// The state a caller may rely on across a call: the control bits of the x87
// control word and of MXCSR (rounding, precision, exception masks, flush to
// zero, denormals are zero), the direction flag, and an empty x87 register
// stack. The status flags are not kept: any arithmetic may set them.
constexpr uint16_t x87ControlBits = 0x1F3F;
constexpr uint32_t mxcsrControlBits = 0xFFC0;

struct ProcessorState {
    uint16_t x87 = 0;
    uint32_t mxcsr = 0;
    bool direction = false;
};

ProcessorState readState() {
    ProcessorState state;
#if defined(__x86_64__)
    unsigned long long flags = 0;
    // Clear of the red zone, which the compiler may be using.
    asm volatile("fnstcw %0\n\tstmxcsr %1\n\tsub $128, %%rsp\n\tpushfq\n\tpopq %2\n\tadd $128, %%rsp"
                 : "=m"(state.x87), "=m"(state.mxcsr), "=r"(flags));
    state.direction = flags & 0x400;
#elif defined(__i386__)
    unsigned long flags = 0;
    asm volatile("fnstcw %0\n\tstmxcsr %1\n\tpushfl\n\tpopl %2" : "=m"(state.x87), "=m"(state.mxcsr), "=r"(flags));
    state.direction = flags & 0x400;
#endif
    return state;
}

void restoreState(const ProcessorState& state) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("fldcw %0\n\tldmxcsr %1\n\tcld" : : "m"(state.x87), "m"(state.mxcsr));
#else
    (void)state;
#endif
}

// How many x87 registers hold a value: the abridged tag word of FXSAVE, one
// bit per register, read without changing anything.
int x87Values() {
#if defined(__x86_64__) || defined(__i386__)
    alignas(16) unsigned char area[512];
    asm volatile("fxsave %0" : "=m"(area));
    return __builtin_popcount(area[4]);
#else
    return 0;
#endif
}

// Empties the x87 register stack, the control word kept.
void emptyX87() {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("emms");
#endif
}

std::string x87Left(int values) {
    return std::to_string(values) + (values == 1 ? " value" : " values") + " on the x87 register stack";
}

// Off before the watch begins and while a check runs threads of its own.
std::atomic<bool> watching{false};

// The call running now, or the last one that ran, as failures name it.
std::mutex callLock;
std::string lastCall;
// The same for a crash, which cannot take a lock: the entry and its detail.
std::atomic<const char*> crashEntry{nullptr};
std::atomic<int32_t> crashDetail{0};
// The stack offset of the checked call running now, or -1.
std::atomic<int> crashStackOffset{-1};

// The guarded records handed out, for a crash to name the one it ran past.
struct GuardedArea {
    unsigned char* page = nullptr;  // the record ends where this page ends
    size_t size = 0;
    const char* name = nullptr;
};
GuardedArea guardedAreas[4];

// A fault's address as a place: past a guarded record, or in a module.
void describeAddress(uintptr_t address, char* out, size_t room) {
    for (const GuardedArea& area : guardedAreas) {
        if (!area.page) continue;
        const uintptr_t end = reinterpret_cast<uintptr_t>(area.page) + pageSize();
        if (address >= end && address < end + pageSize()) {
            std::snprintf(out, room, "byte %u past the end of the %s (%u bytes)", unsigned(address - end), area.name,
                          unsigned(area.size));
            return;
        }
    }
#ifdef _WIN32
    HMODULE module = nullptr;
    char name[MAX_PATH] = "";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(address), &module) &&
        GetModuleFileNameA(module, name, sizeof name)) {
        const char* base = std::strrchr(name, '\\');
        std::snprintf(out, room, "%s+0x%X", base ? base + 1 : name,
                      unsigned(address - reinterpret_cast<uintptr_t>(module)));
        return;
    }
#else
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_fname) {
        const char* base = std::strrchr(info.dli_fname, '/');
        std::snprintf(out, room, "%s+0x%lX", base ? base + 1 : info.dli_fname,
                      static_cast<unsigned long>(address - reinterpret_cast<uintptr_t>(info.dli_fbase)));
        return;
    }
#endif
    std::snprintf(out, room, "0x%lX", static_cast<unsigned long>(address));
}

// A crash's last words, on standard error, which a failed check shows under
// its line: what was called, what faulted and where.
void reportCrash(const char* what, uintptr_t code, uintptr_t faultAddress, uintptr_t instruction) {
    char place[256], at[256], line[768];
    describeAddress(faultAddress, place, sizeof place);
    describeAddress(instruction, at, sizeof at);
    const char* entry = crashEntry.load();
    char call[96] = "no call into the module";
    if (entry && std::strcmp(entry, "dispatcher") == 0)
        std::snprintf(call, sizeof call, "dispatcher code %d", int(crashDetail.load()));
    else if (entry && std::strcmp(entry, "event entry") == 0)
        std::snprintf(call, sizeof call, "event entry (type %d)", int(crashDetail.load()));
    else if (entry)
        std::snprintf(call, sizeof call, "%s", entry);
    const bool signal = std::strcmp(what, "signal") == 0;
    char stack[64] = "";
    if (const int offset = crashStackOffset.load(); offset >= 0)
        std::snprintf(stack, sizeof stack, ", called with the stack at %d modulo 16", offset);
    const int length = std::snprintf(
        line, sizeof line, signal ? "%s: %s %lu at %s, touching %s%s\n" : "%s: %s 0x%08lX at %s, touching %s%s\n", call,
        what, static_cast<unsigned long>(code), at, place, stack);
#ifdef _WIN32
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, DWORD(length), &written, nullptr);
#else
    if (write(2, line, size_t(length)) < 0) return;
#endif
}

std::string callName(const char* entry, int32_t detail) {
    const std::string name = entry;
    if (name == "dispatcher") return "dispatcher code " + std::to_string(detail);
    if (name == "event entry") return "event entry (type " + std::to_string(detail) + ")";
    return name;
}

// A C++ exception that no one catches ends the process through the
// terminate handler: this one names its type and message and the call it
// escaped from first. A module with a C++ runtime of its own (a Windows
// module, say) ends through that runtime's handler instead.
[[noreturn]] void onTerminate() {
    std::string what;
    if (std::current_exception()) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        std::string name = type ? type->name() : "an unknown type";
        int status = 0;
        if (char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
            if (status == 0) name = demangled;
            std::free(demangled);
        }
        what = "of type " + name;
        try {
            throw;
        } catch (const std::exception& exception) {
            what += " (\"" + printable(exception.what()) + "\")";
        } catch (...) {}
    }
    const char* entry = crashEntry.load();
    const std::string call = entry ? callName(entry, crashDetail) : "no call into the module";
    if (what.empty())
        std::fprintf(stderr, "semhost: std::terminate was called without an exception, in %s\n", call.c_str());
    else
        std::fprintf(stderr, "%s%s escaped from %s\n", exceptionNote, what.c_str(), call.c_str());
    std::fflush(stderr);
    std::abort();
}

#ifdef _WIN32
// The filter before ours, the sandbox's, still ends the process.
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

// A C++ exception of the Microsoft runtime (code 0xE06D7363) carries its
// thrown object and a description of its types: the first type's decorated
// name (".?AVruntime_error@std@@") read back as "std::runtime_error", and
// when one of its types is std::exception, its message. Every address is
// the module's, read as module memory.
std::string microsoftException(const EXCEPTION_RECORD& record) {
    if (record.ExceptionCode != 0xE06D7363 || record.NumberParameters < 3 ||
        record.ExceptionInformation[0] != 0x19930520)
        return "";
    const auto word = [](uintptr_t address, uint32_t& value) {
        return readModuleMemory(reinterpret_cast<const void*>(address), &value, sizeof value);
    };
    const auto typeName = [&](uint32_t catchable) {
        uint32_t descriptor = 0;
        if (!word(catchable + 4, descriptor)) return std::string();
        const ModuleText name = readModuleText(reinterpret_cast<const void*>(uintptr_t(descriptor) + 8), 256);
        if (!name.isRead() || (name.bytes.compare(0, 4, ".?AV") != 0 && name.bytes.compare(0, 4, ".?AU") != 0))
            return std::string();
        // "runtime_error@std@@": the innermost name first.
        std::string text, parts = name.bytes.substr(4);
        while (!parts.empty() && parts.back() == '@') parts.pop_back();
        for (size_t at; (at = parts.rfind('@')) != std::string::npos; parts.erase(at))
            text += parts.substr(at + 1) + "::";
        return text + parts;
    };
    uint32_t types = 0, count = 0, first = 0;
    const uintptr_t throwInfo = record.ExceptionInformation[2];
    if (!word(throwInfo + 12, types) || !word(types, count) || count == 0 || !word(types + 4, first)) return "";
    std::string text = "of type " + typeName(first);
    for (uint32_t i = 0; i < count && i < 32; ++i) {
        uint32_t catchable = 0;
        if (!word(types + 4 + 4 * i, catchable) || typeName(catchable) != "std::exception") continue;
        uint32_t message = 0;
        if (word(record.ExceptionInformation[1] + 4, message)) {
            const ModuleText what = readModuleText(reinterpret_cast<const void*>(uintptr_t(message)), 1024);
            if (what.isRead()) text += " (\"" + printable(what.bytes) + "\")";
        }
        break;
    }
    return text;
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (const std::string thrown = microsoftException(record); !thrown.empty()) {
        const char* entry = crashEntry.load();
        std::fprintf(stderr, "%s%s escaped from %s\n", exceptionNote, thrown.c_str(),
                     entry ? callName(entry, crashDetail).c_str() : "no call into the module");
        std::fflush(stderr);
    }
    const uintptr_t address = record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0;
    reportCrash("exception", record.ExceptionCode, address, reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    return previousFilter ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

void catchCrashes() {
    std::set_terminate(onTerminate);
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(onUnhandled);
    if (previous != onUnhandled) previousFilter = previous;
}
#else
// The handlers before ours, the sandbox's, which still end the process.
constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousActions[std::size(crashSignals)];

void onSignal(int signal, siginfo_t* info, void* context) {
    uintptr_t instruction = 0;
#if defined(__x86_64__)
    instruction = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    instruction = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#else
    (void)context;
#endif
    reportCrash("signal", uintptr_t(signal), reinterpret_cast<uintptr_t>(info->si_addr), instruction);
    // The sandbox's notes too, then the default action (SA_RESETHAND): the
    // fault happens again, or the signal raised meanwhile arrives, and ends
    // the process as it would have.
    for (std::size_t i = 0; i < std::size(crashSignals); ++i) {
        if (crashSignals[i] != signal) continue;
        const struct sigaction& previous = previousActions[i];
        if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction)
            previous.sa_sigaction(signal, info, context);
        else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
            previous.sa_handler(signal);
        std::signal(signal, SIG_DFL);
    }
}

void catchCrashes() {
    std::set_terminate(onTerminate);
    static char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // SIGABRT: the C library's own heap checks end the process with it.
    for (std::size_t i = 0; i < std::size(crashSignals); ++i) {
        struct sigaction previous {};
        sigaction(crashSignals[i], &action, &previous);
        if (previous.sa_sigaction != action.sa_sigaction) previousActions[i] = previous;
    }
}
#endif

// Threads: a module may run threads of its own, but none of them may still
// run once every instance is closed and the library is about to unload.

// Waits up to 2 s for done: a thread just told to end, or just joined, may
// still count for a moment.
bool settles(const std::function<bool()>& done) {
    for (int wait = 0; wait < 2000; ++wait) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

#ifdef _WIN32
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
    if (reason != DLL_THREAD_ATTACH || !watching || !startedByModule()) return;
    for (std::atomic<DWORD>& slot : moduleThreads) {
        DWORD none = 0;
        if (slot.compare_exchange_strong(none, self)) return;
    }
}

extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK semhostThreadStarts = threadStarts;

int moduleThreadsRunning() {
    int count = 0;
    for (const std::atomic<DWORD>& slot : moduleThreads) count += slot.load() != 0;
    return count;
}

void threadsPaused() {}
void threadsResumed() {}
void threadsStart() {
    for (std::atomic<DWORD>& slot : moduleThreads) slot = 0;
}
#else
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

int moduleThreadsRunning() {
    const int now = threadCount();
    return threadsAtStart < 0 || now < 0 ? 0 : now - threadsAtStart;
}

void threadsStart() { threadsAtStart = threadCount(); }
void threadsPaused() { threadsAtPause = threadCount(); }
// The check's own threads have ended; one the runtime keeps after them (a
// sanitizer's, say) is not the module's.
void threadsResumed() {
    if (threadsAtPause < 0 || threadsAtStart < 0) return;
    if (!settles([] { return threadCount() <= threadsAtPause; })) threadsAtStart += threadCount() - threadsAtPause;
}
#endif

std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// How long the calls took, for a check that runs out of time to say where
// its time went: the call running now, the slowest ones and each entry's
// total. Under callLock.
using Clock = std::chrono::steady_clock;
struct CallTime {
    const char* entry = nullptr;
    int32_t detail = 0;
    uint64_t count = 0;
    double seconds = 0;
};
bool callRunning = false;
Clock::time_point callStarted;
CallTime slowest[3];
CallTime totals[16];

void timeCall(const char* entry, int32_t detail, double seconds) {
    for (CallTime& total : totals) {
        if (total.entry && (std::strcmp(total.entry, entry) != 0 || total.detail != detail)) continue;
        total.entry = entry;
        total.detail = detail;
        ++total.count;
        total.seconds += seconds;
        break;
    }
    size_t at = std::size(slowest);
    while (at > 0 && (!slowest[at - 1].entry || slowest[at - 1].seconds < seconds)) --at;
    if (at == std::size(slowest)) return;
    for (size_t i = std::size(slowest) - 1; i > at; --i) slowest[i] = slowest[i - 1];
    slowest[at] = {entry, detail, 1, seconds};
}

std::string milliseconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 0.01 ? "%.2f ms" : "%.0f ms", seconds * 1000);
    return text;
}

class Watcher : public CallWatcher {
public:
    void before(const char* entry, int32_t detail) noexcept override {
        crashEntry = entry;
        crashDetail = detail;
        {
            const std::lock_guard<std::mutex> hold(callLock);
            lastCall = callName(entry, detail);
            callRunning = true;
            callStarted = Clock::now();
        }
        const Instance* instance = Instance::beingCalled();
        reservedKnown_ = instance && instance->binding();
        if (reservedKnown_) reserved_ = reservedWords(*instance->binding());
        state_ = readState();
    }
    void after(const char* entry, int32_t detail) noexcept override {
        // First, and put back before anything else runs: a system call clears
        // the direction flag on its way back (under Wine), copying a text
        // with it set runs backwards through memory, and a full x87 stack
        // turns the next value loaded into a NaN.
        const ProcessorState now = readState();
        const int values = x87Values();
        const bool x87Changed = (now.x87 ^ state_.x87) & x87ControlBits;
        const bool mxcsrChanged = (now.mxcsr ^ state_.mxcsr) & mxcsrControlBits;
        const bool changed = x87Changed || mxcsrChanged || now.direction != state_.direction;
        if (changed) restoreState(state_);
        if (values > 0) emptyX87();
        const Clock::time_point ended = Clock::now();
        {
            const std::lock_guard<std::mutex> hold(callLock);
            callRunning = false;
            timeCall(entry, detail, std::chrono::duration<double>(ended - callStarted).count());
        }
        if (changed) {
            std::string what;
            if (x87Changed)
                what = "the x87 control word " + hex(now.x87, 4) + " (it was " + hex(state_.x87, 4) + ")";
            else if (mxcsrChanged)
                what = "MXCSR " + hex(now.mxcsr, 4) + " (it was " + hex(state_.mxcsr, 4) + ")";
            else
                what = "the direction flag set";
            noteFault(callName(entry, detail) + " returned with " + what);
        }
        // Every call finds the stack empty; a value left there overflows it
        // in a later call, far from where it was left.
        if (values > 0)
            noteFault(callName(entry, detail) + " returned with " + x87Left(values) +
                      ", which every call leaves empty");
        // The record's reserved words are the host's: the module sets them to
        // 0 when it makes the record and never again. Closed, the record is
        // gone.
        if (const Instance* instance = Instance::beingCalled();
            instance && instance->binding() && reservedKnown_ &&
            !(std::strcmp(entry, "dispatcher") == 0 && detail == dispatchClose)) {
            if (reservedWords(*instance->binding()) != reserved_)
                noteFault(callName(entry, detail) +
                          " wrote a reserved word of the binding record (at 16, or from 32 on), which the host keeps");
        }
#ifdef _WIN32
        // Windows checks a heap when asked: every heap after every close.
        if (std::strcmp(entry, "dispatcher") == 0 && detail == dispatchClose) {
            HANDLE heaps[64];
            const DWORD count = GetProcessHeaps(64, heaps);
            for (DWORD i = 0; i < count && i < 64; ++i)
                if (!HeapValidate(heaps[i], 0, nullptr)) {
                    noteFault("the heap was corrupted during close (dispatcher code 1)");
                    break;
                }
        }
#endif
    }

private:
    using Reserved = std::array<int32_t, 5>;
    static Reserved reservedWords(const ModuleBinding& record) {
        return {record.reserved16, record.reserved32[0], record.reserved32[1], record.reserved32[2],
                record.reserved32[3]};
    }

    ProcessorState state_;
    bool reservedKnown_ = false;
    Reserved reserved_{};
};

Watcher watcher;

// The registers a callee keeps, by the bits semhostCallChecked answers.
#if defined(__i386__)
const char* const keptRegisters[] = {"ebx", "esi", "edi", "ebp", "esp"};
constexpr uint32_t stackPointerBit = 16;
#else
const char* const keptRegisters[] = {"rbx", "r12", "r13", "r14", "r15", "rbp", "rsp"};
constexpr uint32_t stackPointerBit = 64;
#endif

// Every call into the module: with the stack at each offset from a 16-byte
// boundary in turn that the platform's convention allows (32-bit Windows
// promises only 4-byte alignment), and checked for what it must keep.
uintptr_t checkedCall(const ModuleCall& call) noexcept {
#if defined(__i386__)
    static std::atomic<uint32_t> turn{0};
    const uint32_t offset = turn.fetch_add(1, std::memory_order_relaxed) % 4 * 4;
#else
    const uint32_t offset = 0;
#endif
    const int outer = crashStackOffset.exchange(int(offset));
    uint32_t changed[2] = {0, 0};
    const uintptr_t answer = semhostCallChecked(call.entry, offset, call.words, call.count, call.floatValue, changed);
    crashStackOffset = outer;
    if (changed[0]) {
        const char* entry = crashEntry.load();
        std::string what;
        for (size_t bit = 0; bit < std::size(keptRegisters); ++bit)
            if ((changed[0] >> bit & 1) && (1u << bit) != stackPointerBit)
                what += (what.empty() ? "" : ", ") + std::string(keptRegisters[bit]);
        std::string text = std::string(entry ? callName(entry, crashDetail) : "a call into the module") + " returned";
        if (!what.empty()) text += " with " + what + " changed, which a callee keeps";
        if (changed[0] & stackPointerBit)
            text += std::string(what.empty() ? "" : " and") + " with the stack pointer " +
                    std::to_string(std::abs(int32_t(changed[1]))) + " bytes " +
                    (int32_t(changed[1]) > 0 ? "above" : "below") + " where it was (the caller removes the arguments)";
        noteFault(text + " (called with the stack at " + std::to_string(offset) + " modulo 16)");
    }
    return answer;
}

}  // namespace

void noteFault(const std::string& fault) {
    const std::lock_guard<std::mutex> hold(faultLock);
    if (std::find(faults.begin(), faults.end(), fault) != faults.end()) return;
    if (faults.size() < 3)
        faults.push_back(fault);
    else
        ++faultsDropped;
}

std::string notedFaults() {
    const std::lock_guard<std::mutex> hold(faultLock);
    std::string text;
    for (const std::string& fault : faults) text += (text.empty() ? "" : "; ") + fault;
    if (faultsDropped) text += "; and " + std::to_string(faultsDropped) + " more";
    return text;
}

std::string whereTimeWent() {
    const std::lock_guard<std::mutex> hold(callLock);
    std::string text;
    if (callRunning)
        text = lastCall + " had run for " +
               milliseconds(std::chrono::duration<double>(Clock::now() - callStarted).count());
    else
        text = "no call into the module ran" + (lastCall.empty() ? std::string() : "; the last was " + lastCall);
    std::string slow;
    for (const CallTime& call : slowest)
        if (call.entry)
            slow += (slow.empty() ? "" : ", ") + callName(call.entry, call.detail) + " " + milliseconds(call.seconds);
    if (!slow.empty()) text += "; the slowest calls before it: " + slow;
    const CallTime* most = nullptr;
    for (const CallTime& total : totals)
        if (total.entry && (!most || total.seconds > most->seconds)) most = &total;
    if (most)
        text += "; " + callName(most->entry, most->detail) + " took " + milliseconds(most->seconds) + " in " +
                std::to_string(most->count) + (most->count == 1 ? " call" : " calls");
    return text;
}

void noteNearTheDeadline(int timeoutSeconds) {
    // Before the sandbox ends the process: a fifth of the time early, at most
    // half a second.
    const double early = std::min(0.5, timeoutSeconds * 0.2);
    const auto at = Clock::now() + std::chrono::duration<double>(timeoutSeconds - early);
    startDetached([at, timeoutSeconds, early] {
        std::this_thread::sleep_until(at);
        const std::string note = whereTimeWent();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", timeoutSeconds - early);
        std::fprintf(stderr, "%s%s s %s\n", deadlineNote, seconds, note.c_str());
        std::fflush(stderr);
    });
}

void watchEveryCall() {
    catchCrashes();
#if defined(__i386__) || (defined(__x86_64__) && defined(__ELF__))
    moduleCaller = checkedCall;
#endif
    threadsStart();
    watchCalls(&watcher);
    watching = true;
}

void pauseWatching() {
    watching = false;
    watchCalls(nullptr);
    threadsPaused();
}

void resumeWatching() {
    threadsResumed();
    watchCalls(&watcher);
    watching = true;
}

void finishWatching() {
    watching = false;
    watchCalls(nullptr);
    // Every instance is closed now, and the library is about to unload: a
    // thread of the module's that still runs would run code that is gone.
    if (settles([] { return moduleThreadsRunning() <= 0; })) return;
    const int running = moduleThreadsRunning();
    const std::lock_guard<std::mutex> hold(callLock);
    noteFault(std::to_string(running) + (running == 1 ? " thread" : " threads") +
              " that the module started still ran once every instance was closed, before the library unloads "
              "(the last call was " +
              lastCall + ")");
}

#ifdef _WIN32
bool isFaultCode(unsigned long code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW: return true;
    default: return false;
    }
}

namespace {
// The first fault while the library unloads: the loader catches it and
// answers as if nothing happened, so the check's own handler sees it first.
std::atomic<bool> unloading{false};
char unloadFault[512];
std::atomic<bool> unloadFaulted{false};

LONG WINAPI onUnloadFault(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (!isFaultCode(record.ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
    if (!unloading || unloadFaulted.exchange(true)) return EXCEPTION_CONTINUE_SEARCH;
    char at[256], place[256];
    describeAddress(reinterpret_cast<uintptr_t>(record.ExceptionAddress), at, sizeof at);
    describeAddress(record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0, place, sizeof place);
    std::snprintf(unloadFault, sizeof unloadFault, "exception 0x%08lX at %s, touching %s",
                  static_cast<unsigned long>(record.ExceptionCode), at, place);
    return EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace
#endif

std::string unloadWatched(std::unique_ptr<Library>& library) {
    crashEntry = "unloading the library";
    crashDetail = 0;
#ifdef _WIN32
    unloadFaulted = false;
    unloading = true;
    void* const handler = AddVectoredExceptionHandler(1, onUnloadFault);
    library.reset();
    if (handler) RemoveVectoredExceptionHandler(handler);
    unloading = false;
    if (unloadFaulted) return std::string("unloading the library faulted, which the loader hid: ") + unloadFault;
#else
    // A fault here is a crash, which the crash report names.
    library.reset();
#endif
    crashEntry = nullptr;
    return "";
}

GuardedRecord::GuardedRecord(size_t size, const char* name) {
    const size_t page = pageSize();
#ifdef _WIN32
    pages_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (pages_) VirtualProtect(pages_ + page, page, PAGE_NOACCESS, &old);
#else
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    pages_ = mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
    if (pages_) mprotect(pages_ + page, page, PROT_NONE);
#endif
    if (!pages_) throw std::bad_alloc();
    record_ = pages_ + page - size;
    for (GuardedArea& area : guardedAreas)
        if (!area.page) {
            area = {pages_, size, name};
            break;
        }
}

GuardedRecord::~GuardedRecord() {
    for (GuardedArea& area : guardedAreas)
        if (area.page == pages_) area = GuardedArea();
#ifdef _WIN32
    VirtualFree(pages_, 0, MEM_RELEASE);
#else
    munmap(pages_, 2 * pageSize());
#endif
}

MemoryUse memoryUse() {
    MemoryUse use;
#ifdef _WIN32
    // The busy blocks of every heap of the process, the C library's among
    // them: exact, where the process's private bytes move by whole pages.
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) use.bytes += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles)) use.handles = handles;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const struct mallinfo2 heap = mallinfo2();
    use.bytes = heap.uordblks + heap.hblkhd;
#endif
    return use;
}

void checkZeroWords(const Request& request) {
    struct Rule {
        int32_t code;
        const char* name;
        bool index, value, pointer;  // which of them must be 0
    };
    static const Rule rules[] = {
        {requestGetClock, "getClock", true, true, true},
        {requestSendMidi, "sendMidi", false, false, false},
        {requestGetPinHostValue, "getPinHostValue", false, true, true},
        {requestIdleNotice, "idleNotice", true, true, true},
        {requestGetPinCount, "getPinCount", true, true, true},
        {requestProcessRoutineChanged, "processRoutineChanged", true, true, true},
    };
    // The module's own values left on the x87 stack overflow it in the
    // host's code, which then reads its floatValue as a NaN: the stack is
    // the fault, not the word.
    const int values = x87Values();
    for (const Rule& rule : rules) {
        if (rule.code != request.code) continue;
        if (values > 0) {
            noteFault(std::string(rule.name) + " (request " + std::to_string(rule.code) + ") came with " +
                      x87Left(values) + ", which every call finds empty");
            return;
        }
        const std::string where = std::string(rule.name) + " (request " + std::to_string(rule.code) + ") came with ";
        if (rule.index && request.index != 0)
            noteFault(where + std::to_string(request.index) + " as its index, which is 0 in every such request");
        if (rule.value && request.value != 0)
            noteFault(where + std::to_string(request.value) + " as its value, which is 0 in every such request");
        if (rule.pointer && request.pointer != 0)
            noteFault(where + hexWord(uint32_t(request.pointer)) + " as its pointer, which is 0 in every such request");
        if (request.floatValue != 0.0f)
            noteFault(where + "a floatValue of " + std::to_string(request.floatValue) + ", which is always 0.0");
    }
}

}  // namespace semhost::validate
