// What the host sees of every call and request while a check runs, whatever
// the check: the processor state a call leaves, the threads it leaves
// running, the words of each request that must be zero.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "host/semhost/validate/instruments/image_state.h"
#include "host/semhost/validate/instruments/process_state.h"
#include "host/semhost/validate/instruments/stack_depth.h"
#include "host/semhost/validate/support.h"
#include "host/text/escaping.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>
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

// The state a caller may rely on across a call: the x87 control word, MXCSR
// and the direction flag.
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
    std::atomic<bool> withdrawn{false};
};
GuardedArea guardedAreas[4];

// A fault's address as a place: past a guarded record, or in a module.
void describeAddress(uintptr_t address, char* out, size_t room) {
    for (const GuardedArea& area : guardedAreas) {
        if (!area.page) continue;
        const uintptr_t end = reinterpret_cast<uintptr_t>(area.page) + pageSize();
        const uintptr_t start = end - area.size;
        if (area.withdrawn && address >= start && address < end) {
            std::snprintf(out, room, "byte %u of an %s (%u bytes) whose call had returned", unsigned(address - start),
                          area.name, unsigned(area.size));
            return;
        }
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

#ifdef _WIN32
// The filter before ours, the sandbox's, still ends the process.
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    const uintptr_t address = record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0;
    reportCrash("exception", record.ExceptionCode, address, reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    return previousFilter ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

void catchCrashes() {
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

#ifdef _WIN32
// Counting a process's threads on Windows means a snapshot of the whole
// system, far too slow to take around every call. Instead every new thread
// passes through the program's own TLS callback, which blames the call that
// was running then, or had just returned: a thread a call starts may begin to
// run only after the call has returned.
void NTAPI threadStarts(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_ATTACH || !watching) return;
    std::string call;
    {
        const std::lock_guard<std::mutex> hold(callLock);
        call = lastCall;
    }
    if (!call.empty()) noteFault(call + " started a thread that was still running after it returned");
}

extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK semhostThreadStarts = threadStarts;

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
#else
// The kernel's own count, read without an allocation: around every call the
// heap must not move, or a sanitizer's quarantine fills with our buffers.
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

int threadsNow() { return threadCount(); }
#endif

std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string callName(const char* entry, int32_t detail) {
    const std::string name = entry;
    if (name == "dispatcher") return "dispatcher code " + std::to_string(detail);
    if (name == "event entry") return "event entry (type " + std::to_string(detail) + ")";
    return name;
}

class Watcher : public CallWatcher {
public:
    void before(const char* entry, int32_t detail) noexcept override {
        crashEntry = entry;
        crashDetail = detail;
        {
            const std::lock_guard<std::mutex> hold(callLock);
            lastCall = callName(entry, detail);
        }
        state_ = readState();
        threads_ = threadCount();
        // The record's reserved words are the host's: a call may not write them.
        const Instance* instance = Instance::Calling::current();
        record_ = instance && std::strcmp(entry, "makeModule") != 0 ? instance->binding() : nullptr;
        if (record_) readReserved(record_, reserved_);
        // Last: the stack below here is the call's.
        beforeCallOnStack();
    }
    void after(const char* entry, int32_t detail) noexcept override {
        // First, before anything else here writes below the caller.
        if (afterCallOnStack()) nameDeepestCall(callName(entry, detail));
        const ProcessorState now = readState();
        if (now.x87 != state_.x87 || now.mxcsr != state_.mxcsr || now.direction != state_.direction) {
            // Put back before anything else runs: copying a text with the
            // direction flag set runs backwards through memory.
            restoreState(state_);
            std::string what;
            if (now.x87 != state_.x87)
                what = "the x87 control word " + hex(now.x87, 4) + " (it was " + hex(state_.x87, 4) + ")";
            else if (now.mxcsr != state_.mxcsr)
                what = "MXCSR " + hex(now.mxcsr, 4) + " (it was " + hex(state_.mxcsr, 4) + ")";
            else
                what = "the direction flag set";
            noteFault(callName(entry, detail) + " returned with " + what);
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
        const int threads = threadCount();
        if (threads_ >= 0 && threads > threads_)
            noteFault(callName(entry, detail) + " started a thread that was still running after it returned");
        const bool closed = std::strcmp(entry, "dispatcher") == 0 && detail == dispatchClose;
        // After close the record is gone.
        if (record_ && !closed) {
            int32_t now[5];
            readReserved(record_, now);
            for (int word = 0; word < 5; ++word)
                if (now[word] != reserved_[word]) {
                    noteFault(callName(entry, detail) + " wrote the binding record's reserved word at offset " +
                              std::to_string(word == 0 ? 16 : 28 + 4 * word) + ", which is the host's");
                    break;
                }
        }
        if (closed) afterLife();
    }

private:
    // What a life may not leave behind it. The image is compared after the
    // first lives and then after every 64th: a whole copy each time would
    // cost a thousand lives dear.
    void afterLife() {
        compareProcessState("at close (dispatcher code 1)", false);
        ++lives_;
        if ((lives_ & (lives_ - 1)) == 0 || lives_ % 64 == 0) compareImage("by close (dispatcher code 1)");
    }

    static void readReserved(const ModuleBinding* record, int32_t* words) {
        words[0] = record->reserved16;
        for (int word = 0; word < 4; ++word) words[1 + word] = record->reserved32[word];
    }

    ProcessorState state_;
    int threads_ = -1;
    unsigned lives_ = 0;
    const ModuleBinding* record_ = nullptr;
    int32_t reserved_[5] = {};
};

Watcher watcher;
int threadsAtStart = -1;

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

void watchEveryCall() {
    catchCrashes();
    // After the handlers of validate's own: the module is held to the rest.
    rememberProcessState();
#if defined(__i386__) || (defined(__x86_64__) && defined(__ELF__))
    moduleCaller = checkedCall;
#endif
    resumeWatching();
}

void pauseWatching() {
    watching = false;
    watchCalls(nullptr);
}

void resumeWatching() {
    // Counted from here: a check's own threads may leave one of the runtime's
    // behind (a sanitizer's, say).
    threadsAtStart = threadsNow();
    watchCalls(&watcher);
    watching = true;
}

void finishWatching() {
    pauseWatching();
    const int threads = threadsNow();
    if (threadsAtStart >= 0 && threads > threadsAtStart && notedFaults().empty()) {
        const std::lock_guard<std::mutex> hold(callLock);
        noteFault(std::to_string(threads - threadsAtStart) +
                  " more thread(s) ran at the end of the check than at its start; the last call was " + lastCall);
    }
    compareProcessState("once the check's instances were closed", true);
    compareImage("by the end of the check");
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
    forgetImage();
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
            area.page = pages_;
            area.size = size;
            area.name = name;
            area.withdrawn = false;
            break;
        }
}

void GuardedRecord::lend() {
#ifdef _WIN32
    DWORD old = 0;
    VirtualProtect(pages_, pageSize(), PAGE_READWRITE, &old);
#else
    mprotect(pages_, pageSize(), PROT_READ | PROT_WRITE);
#endif
    for (GuardedArea& area : guardedAreas)
        if (area.page == pages_) area.withdrawn = false;
}

void GuardedRecord::withdraw() {
    for (GuardedArea& area : guardedAreas)
        if (area.page == pages_) area.withdrawn = true;
#ifdef _WIN32
    DWORD old = 0;
    VirtualProtect(pages_, pageSize(), PAGE_NOACCESS, &old);
#else
    mprotect(pages_, pageSize(), PROT_NONE);
#endif
}

GuardedRecord::~GuardedRecord() {
    for (GuardedArea& area : guardedAreas)
        if (area.page == pages_) {
            area.page = nullptr;
            area.withdrawn = false;
        }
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
    for (const Rule& rule : rules) {
        if (rule.code != request.code) continue;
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
