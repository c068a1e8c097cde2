// Real-time safety: what the module calls of the system while its event and
// processing entries run. The module's own import slots (its import address
// table on Windows, its global offset table natively) are pointed at small
// counting thunks for the one check that asks, so the module's calls are
// seen and nothing else's: the host's own allocations inside a request do
// not count, and no other check, nor semhost outside validate, pays anything.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// The calls that have no place on a real-time path: allocation, waiting and
// file access, by every name under which a module may import them.
const char* const watchedNames[] = {
#ifdef _WIN32
    "malloc",
    "calloc",
    "realloc",
    "free",
    "_aligned_malloc",
    "_aligned_free",
    "_Znwj",
    "_Znaj",
    "_ZdlPv",
    "_ZdaPv",
    "_ZdlPvj",
    "_ZdaPvj",
    "??2@YAPAXI@Z",
    "??3@YAXPAX@Z",
    "??_U@YAPAXI@Z",
    "??_V@YAXPAX@Z",
    "HeapAlloc",
    "HeapReAlloc",
    "HeapFree",
    "VirtualAlloc",
    "VirtualFree",
    "GlobalAlloc",
    "LocalAlloc",
    "Sleep",
    "SleepEx",
    "WaitForSingleObject",
    "WaitForSingleObjectEx",
    "WaitForMultipleObjects",
    "WaitForMultipleObjectsEx",
    "EnterCriticalSection",
    "AcquireSRWLockExclusive",
    "AcquireSRWLockShared",
    "CreateFileA",
    "CreateFileW",
    "fopen",
    "_wfopen",
    "_open",
    "_wopen",
#else
    "malloc",
    "calloc",
    "realloc",
    "free",
    "aligned_alloc",
    "posix_memalign",
    "memalign",
    "_Znwm",
    "_Znam",
    "_ZnwmRKSt9nothrow_t",
    "_ZnamRKSt9nothrow_t",
    "_ZdlPv",
    "_ZdaPv",
    "_ZdlPvm",
    "_ZdaPvm",
    "mmap",
    "sleep",
    "usleep",
    "nanosleep",
    "clock_nanosleep",
    "pthread_mutex_lock",
    "pthread_cond_wait",
    "pthread_cond_timedwait",
    "pthread_rwlock_rdlock",
    "pthread_rwlock_wrlock",
    "sem_wait",
    "open",
    "open64",
    "openat",
    "fopen",
    "fopen64",
#endif
};

}  // namespace

// The thunks: thunk i counts a call in slot i when it comes from the thread
// being watched, then jumps on to the import's own target with every register
// and the stack as the module left them, whatever the function's signature.
constexpr int realTimeSlots = 64;
extern "C" {
[[gnu::used]] uintptr_t semhostWatchedThread = 0;
[[gnu::used]] uintptr_t semhostSlotCounts[realTimeSlots];
[[gnu::used]] void* semhostSlotTargets[realTimeSlots];
extern void* const semhostSlotThunks[realTimeSlots];
}

#if defined(_WIN32) && defined(__i386__)
#define REAL_TIME_THUNKS 1
// The thread's id is at fs:0x24 of its thread block; eax is free at a call
// under cdecl and stdcall alike.
asm(R"(
    .altmacro
    .macro SEMHOST_SLOT_THUNK i
    .text
    .p2align 4
semhostSlotThunk\i:
    movl %fs:0x24, %eax
    cmpl %eax, _semhostWatchedThread
    jne 1f
    lock incl _semhostSlotCounts+4*\i
1:  jmp *_semhostSlotTargets+4*\i
    .endm
    .macro SEMHOST_SLOT_ADDRESS i
    .long semhostSlotThunk\i
    .endm
    .macro SEMHOST_SLOT_TABLE
    .section .rdata,"dr"
    .p2align 2
    .globl _semhostSlotThunks
_semhostSlotThunks:
    .endm
)");
uintptr_t currentThreadMark() { return GetCurrentThreadId(); }
#elif defined(__x86_64__) && defined(__ELF__)
#define REAL_TIME_THUNKS 1
// The thread pointer is at fs:0; r11 is the one register no call passes
// anything in (rax carries a variadic call's count).
asm(R"(
    .altmacro
    .macro SEMHOST_SLOT_THUNK i
    .text
    .p2align 4
semhostSlotThunk\i:
    movq %fs:0, %r11
    cmpq %r11, semhostWatchedThread(%rip)
    jne 1f
    lock incq semhostSlotCounts+8*\i(%rip)
1:  jmp *semhostSlotTargets+8*\i(%rip)
    .endm
    .macro SEMHOST_SLOT_ADDRESS i
    .quad semhostSlotThunk\i
    .endm
    .macro SEMHOST_SLOT_TABLE
    .section .data.rel.ro,"aw"
    .p2align 3
    .globl semhostSlotThunks
    .hidden semhostSlotThunks
semhostSlotThunks:
    .endm
)");
uintptr_t currentThreadMark() {
    uintptr_t mark;
    asm("movq %%fs:0, %0" : "=r"(mark));
    return mark;
}
#else
#define REAL_TIME_THUNKS 0
#endif

#if REAL_TIME_THUNKS
// Each platform's macros expanded: the thunks, then the table of their addresses.
asm(R"(
    .set slot, 0
    .rept 64
    SEMHOST_SLOT_THUNK %slot
    .set slot, slot+1
    .endr
    SEMHOST_SLOT_TABLE
    .set slot, 0
    .rept 64
    SEMHOST_SLOT_ADDRESS %slot
    .set slot, slot+1
    .endr
    .noaltmacro
    .text
)");
#endif

namespace semhost::validate {

namespace {

// The module's import slots redirected to the thunks while it lives.
class ImportWatch {
public:
    explicit ImportWatch(const void* inModule) {
#if REAL_TIME_THUNKS
        patchImports(inModule);
#else
        (void)inModule;
        problem_ = "calls cannot be watched on this platform";
#endif
    }
    ~ImportWatch() {
        for (const Patched& patched : patched_) write(patched.slot, semhostSlotTargets[patched.thunk]);
    }
    ImportWatch(const ImportWatch&) = delete;
    ImportWatch& operator=(const ImportWatch&) = delete;

    const std::string& problem() const { return problem_; }

    // The counts of every slot now.
    std::vector<uintptr_t> counts() const {
        std::vector<uintptr_t> now;
        for (const Patched& patched : patched_)
            now.push_back(__atomic_load_n(&semhostSlotCounts[patched.thunk], __ATOMIC_RELAXED));
        return now;
    }
    // Which of watchedNames the slot at index is.
    size_t function(size_t index) const { return patched_[index].function; }

private:
    struct Patched {
        void** slot;
        int thunk;
        size_t function;
    };

    void redirect(void** slot, const char* name) {
        const auto watched = std::find_if(std::begin(watchedNames), std::end(watchedNames),
                                          [name](const char* known) { return std::strcmp(known, name) == 0; });
        if (watched == std::end(watchedNames)) return;
        const int thunk = int(patched_.size());
        if (thunk >= realTimeSlots) return;
        semhostSlotTargets[thunk] = *slot;
        semhostSlotCounts[thunk] = 0;
        if (write(slot, semhostSlotThunks[thunk]))
            patched_.push_back({slot, thunk, size_t(watched - std::begin(watchedNames))});
    }

#ifdef _WIN32
    static bool write(void** slot, void* value) {
        DWORD old = 0;
        if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
        *slot = value;
        VirtualProtect(slot, sizeof *slot, old, &old);
        return true;
    }

    void patchImports(const void* inModule) {
        HMODULE module = nullptr;
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<LPCSTR>(inModule), &module)) {
            problem_ = "the module's image was not found";
            return;
        }
        unsigned char* const base = reinterpret_cast<unsigned char*>(module);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (!imports.VirtualAddress) return;
        for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             library->Name; ++library) {
            // Without its lookup table the names are gone once bound.
            if (!library->OriginalFirstThunk) continue;
            auto* lookup = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
            auto* bound = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
            for (; lookup->u1.AddressOfData; ++lookup, ++bound) {
                if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) continue;
                const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
                redirect(reinterpret_cast<void**>(&bound->u1.Function), reinterpret_cast<const char*>(byName->Name));
            }
        }
    }
#elif REAL_TIME_THUNKS
    // Full RELRO leaves the table read-only once relocated; it is put back so.
    bool write(void** slot, void* value) const {
        const uintptr_t page = reinterpret_cast<uintptr_t>(slot) & ~(uintptr_t(sysconf(_SC_PAGESIZE)) - 1);
        const size_t length = reinterpret_cast<uintptr_t>(slot + 1) - page;
        if (mprotect(reinterpret_cast<void*>(page), length, PROT_READ | PROT_WRITE) != 0) return false;
        *slot = value;
        const uintptr_t at = reinterpret_cast<uintptr_t>(slot);
        if (at >= relroStart_ && at < relroEnd_) mprotect(reinterpret_cast<void*>(page), length, PROT_READ);
        return true;
    }

    struct Search {
        uintptr_t address;
        const dl_phdr_info* found;
        ImportWatch* watch;
    };

    void patchImports(const void* inModule) {
        Search search{reinterpret_cast<uintptr_t>(inModule), nullptr, this};
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) {
                Search& search = *static_cast<Search*>(data);
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr)& header = info->dlpi_phdr[i];
                    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
                    if (header.p_type == PT_LOAD && search.address >= start &&
                        search.address < start + header.p_memsz) {
                        search.watch->patchObject(*info);
                        search.found = info;
                        return 1;
                    }
                }
                return 0;
            },
            &search);
        if (!search.found) problem_ = "the module's image was not found";
    }

    void patchObject(const dl_phdr_info& info) {
        const uintptr_t base = info.dlpi_addr;
        const ElfW(Dyn)* dynamic = nullptr;
        for (int i = 0; i < info.dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info.dlpi_phdr[i];
            if (header.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + header.p_vaddr);
            if (header.p_type == PT_GNU_RELRO) {
                relroStart_ = base + header.p_vaddr;
                relroEnd_ = relroStart_ + header.p_memsz;
            }
        }
        if (!dynamic) return;
        // The loader may have made the table's addresses absolute, or not.
        auto address = [base](ElfW(Addr) value) { return value >= base ? value : base + value; };
        const ElfW(Sym)* symbols = nullptr;
        const char* strings = nullptr;
        const ElfW(Rela) * tables[2] = {nullptr, nullptr};
        size_t sizes[2] = {0, 0};
        for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
            switch (entry->d_tag) {
            case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(entry->d_un.d_ptr)); break;
            case DT_STRTAB: strings = reinterpret_cast<const char*>(address(entry->d_un.d_ptr)); break;
            case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr)); break;
            case DT_PLTRELSZ: sizes[0] = entry->d_un.d_val; break;
            case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr)); break;
            case DT_RELASZ: sizes[1] = entry->d_un.d_val; break;
            default: break;
            }
        }
        if (!symbols || !strings) return;
        for (int table = 0; table < 2; ++table) {
            if (!tables[table]) continue;
            for (size_t i = 0; i < sizes[table] / sizeof(ElfW(Rela)); ++i) {
                const ElfW(Rela)& relocation = tables[table][i];
                const auto type = ELF64_R_TYPE(relocation.r_info);
                if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
                const ElfW(Sym)& symbol = symbols[ELF64_R_SYM(relocation.r_info)];
                if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC && symbol.st_shndx != SHN_UNDEF) continue;
                redirect(reinterpret_cast<void**>(base + relocation.r_offset), strings + symbol.st_name);
            }
        }
    }

    uintptr_t relroStart_ = 0, relroEnd_ = 0;
#else
    static bool write(void**, void*) { return false; }
#endif

    std::vector<Patched> patched_;
    std::string problem_;
};

// The counts of one entry, by function (in the order of watchedNames), and
// the slowest of its calls.
struct EntryCalls {
    std::vector<std::pair<size_t, uint64_t>> byFunction;
    double slowestSeconds = 0;

    void add(size_t function, uint64_t count) {
        auto found = std::find_if(byFunction.begin(), byFunction.end(),
                                  [function](const auto& known) { return known.first == function; });
        if (found == byFunction.end()) found = byFunction.insert(byFunction.end(), {function, 0});
        found->second += count;
        std::sort(byFunction.begin(), byFunction.end());
    }
};

// Runs one call of the module on the watched thread and adds what it called.
template <typename Call>
void watchCall(const ImportWatch& watch, EntryCalls& calls, Call call) {
    const std::vector<uintptr_t> before = watch.counts();
    const auto start = std::chrono::steady_clock::now();
    semhostWatchedThread = currentThreadMark();
    call();
    semhostWatchedThread = 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    calls.slowestSeconds = std::max(calls.slowestSeconds, seconds);
    const std::vector<uintptr_t> after = watch.counts();
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i]) calls.add(watch.function(i), after[i] - before[i]);
}

std::string calledText(const char* entry, const EntryCalls& calls, const std::string& per) {
    std::string text;
    for (const auto& [function, count] : calls.byFunction)
        text += (text.empty() ? "" : ", ") + std::string(watchedNames[function]) + " " + std::to_string(count) +
                (count == 1 ? " time" : " times");
    return text.empty() ? text : std::string("the ") + entry + " called " + text + " " + per;
}

std::string millisecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000);
    return text;
}

}  // namespace

std::string realTimeSafety(Context& context) {
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return problem;
    const bool hearsMidi = std::any_of(instance.pins.begin(), instance.pins.end(), [](const PinProperties& pin) {
        return pin.dataType == pinDataMidi && pin.direction == pinDirectionInput;
    });
    Random random(context.seed);
    const auto oneMessage = [&] {
        const uint32_t word = randomMessage(random);
        const uint32_t clock = random.word();
        instance.instance->deliverMidi(clock, word);
    };
    // A first call may set up what later ones use; what counts is what the
    // calls keep doing.
    for (int call = 0; call < 16; ++call) {
        if (hearsMidi) oneMessage();
        instance.instance->process();
        instance.host.clear();
    }
    const ImportWatch watch(reinterpret_cast<const void*>(context.library->makeModule()));
    if (!watch.problem().empty()) return "";
    const size_t total = 3000;
    EntryCalls events, processing;
    for (size_t number = 0; number < total; ++number) {
        if (hearsMidi) watchCall(watch, events, oneMessage);
        watchCall(watch, processing, [&] { instance.instance->process(); });
        instance.host.clear();
    }
    instance.close();
    std::string text = calledText("event entry", events, "for " + std::to_string(total) + " messages");
    const std::string processed = calledText("processing entry", processing, "in " + std::to_string(total) + " calls");
    if (!processed.empty()) text += (text.empty() ? "" : "; ") + processed;
    if (text.empty()) return "";
    const bool eventsSlower = events.slowestSeconds >= processing.slowestSeconds;
    return text + "; the slowest call took " +
           millisecondsText(eventsSlower ? events.slowestSeconds : processing.slowestSeconds) + " (" +
           (eventsSlower ? "event entry" : "processing entry") + ")";
}

}  // namespace semhost::validate
