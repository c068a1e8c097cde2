// Many lives of an instance, and many loads of the library, must leave the
// process no bigger than they found it once it has warmed up. The figures are
// printed: they are the record of a run, the assertions only catch growth.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "framework/module_abi.h"

#ifdef _WIN32
#include <windows.h>
// psapi.h needs the types of windows.h.
#include <psapi.h>
#else
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif
#ifdef SOAK_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// Resident size, and what the allocator has handed out and not got back. A
// sanitizer's allocator holds freed blocks back for a while, so there the
// resident size grows with the work done and only the live bytes tell. Under
// Windows the second figure is the process's private bytes.
struct Memory {
    long long residentKb;
    long long heapBytes;
};

Memory measure() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    // Wine leaves PrivateUsage at 0; PagefileUsage is the same commit charge.
    return {static_cast<long long>(counters.WorkingSetSize / 1024), static_cast<long long>(counters.PagefileUsage)};
#else
    long pages = 0, resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    const long long residentKb = static_cast<long long>(resident) * sysconf(_SC_PAGESIZE) / 1024;
#ifdef SOAK_SANITIZED
    return {residentKb, static_cast<long long>(__sanitizer_get_current_allocated_bytes())};
#else
    return {residentKb, static_cast<long long>(mallinfo2().uordblks)};
#endif
#endif
}

#if defined(SOAK_SANITIZED)
constexpr bool residentSizeCounts = false;
#else
constexpr bool residentSizeCounts = true;
#endif
constexpr long long residentToleranceKb = 1024;
#ifdef _WIN32
constexpr long long heapToleranceBytes = 1024 * 1024;  // private bytes move by whole pages
// Wine's loader keeps about 4 KB for every load of any library, one that does
// nothing included (Wine 8.0); a library's own leak shows above that.
constexpr long long loaderCostPerLoadKb = 6;
#else
constexpr long long heapToleranceBytes = 64 * 1024;
constexpr long long loaderCostPerLoadKb = 0;
#endif

void report(const char* what, const Memory& before, const Memory& after) {
    std::printf("%s: resident %lld KB -> %lld KB, %s %lld -> %lld bytes\n", what, before.residentKb, after.residentKb,
#ifdef _WIN32
                "private",
#else
                "heap in use",
#endif
                before.heapBytes, after.heapBytes);
}

void expectNoGrowth(const Memory& before, const Memory& after, long long allowedKb = 0) {
    EXPECT_LE(after.heapBytes - before.heapBytes, heapToleranceBytes + allowedKb * 1024);
    if (residentSizeCounts) {
        EXPECT_LE(after.residentKb - before.residentKb, residentToleranceKb + allowedKb);
    }
}

// A host that only counts: nothing it does may allocate while memory is measured.
struct CountingHost {
    int32_t pinCount = 5;
    uint64_t sends = 0;
};

int32_t MODULE_CDECL countingCallback(ModuleBinding* binding, int32_t code, int32_t, int32_t, intptr_t, float) {
    auto* host = reinterpret_cast<CountingHost*>(binding->hostHandle);
    if (code == requestSendMidi) ++host->sends;
    if (code == requestGetPinCount) return host->pinCount;
    return code == requestGetClock ? 7 : 0;
}

int32_t dispatch(ModuleBinding* binding, int32_t code, int32_t index = 0, void* pointer = nullptr) {
    return binding->dispatcherEntry(binding, code, index, 0, reinterpret_cast<intptr_t>(pointer), 0.0f);
}

void midi(ModuleBinding* binding, uint32_t clock, uint32_t word) {
    const ModuleEvent event{clock, eventMidi, static_cast<int32_t>(word), 0, 0};
    binding->eventEntry(binding->moduleObject, &event);
}

void status(ModuleBinding* binding, int32_t pin) {
    const ModuleEvent event{0, eventPinStatus, 0, 0, pin};
    binding->eventEntry(binding->moduleObject, &event);
}

// Sends a MIDI event for each pin count the host may answer: a table of two
// or more pins passes MIDI on, three or more also resends on a setting change.
constexpr int32_t pinCounts[] = {5, 2, 0, 64, 1, -3};
constexpr int midiPerOpen = 4;

uint64_t expectedSends(int32_t count) { return (count >= 2 ? midiPerOpen : 0) + (count >= 3 ? 16 : 0); }

// One life of an instance, create to close, through whichever makeModule is
// given. Answers false when the instance did not behave.
bool live(MakeModuleFunction make, uint32_t cycle) {
    CountingHost host;
    ModuleBinding* binding = make(0, moduleKindInstance, &countingCallback, reinterpret_cast<intptr_t>(&host));
    if (!binding) return false;
    int16_t* settings[3] = {};
    for (int32_t pin = 0; pin <= 5; ++pin) {
        PinProperties record{};
        const int32_t described = dispatch(binding, dispatchGetPinProperties, pin, &record);
        if (described != (pin < 5 ? 1 : 0)) return false;
        if (pin >= 2 && pin < 5) settings[pin - 2] = static_cast<int16_t*>(record.variable);
    }
    if (!settings[0] || !settings[1] || !settings[2]) return false;

    uint64_t expected = 0;
    const int opens = 1 + cycle % 2;  // every other life opens twice: the first table must go
    for (int open = 0; open < opens; ++open) {
        host.pinCount = pinCounts[(cycle + static_cast<uint32_t>(open)) % (sizeof pinCounts / sizeof *pinCounts)];
        dispatch(binding, dispatchOpen);
        *settings[0] = -1;
        *settings[1] = static_cast<int16_t>(cycle % 128);
        *settings[2] = static_cast<int16_t>((cycle + 1) % 128);
        midi(binding, cycle, 0xC0u + (cycle % 16) + ((cycle % 128) << 8));
        midi(binding, cycle, 0x00403C90);
        midi(binding, cycle, 0xFFFFFFF8);
        midi(binding, cycle, 0x00007FB3);
        status(binding, 3);
        binding->processingEntry(binding->moduleObject);
        expected += expectedSends(host.pinCount);
    }
    return dispatch(binding, dispatchClose) == 1 && host.sends == expected;
}

// ---------------------------------------------------------------- the library as the host loads it

struct Library {
#ifdef _WIN32
    HMODULE handle = nullptr;
#else
    void* handle = nullptr;
#endif
    GetModulePropertiesFunction getModuleProperties = nullptr;
    MakeModuleFunction makeModule = nullptr;
};

#ifdef _WIN32
// Beside the test program, as the host finds its modules.
const wchar_t* libraryPath() {
    static wchar_t path[MAX_PATH];
    if (!path[0]) {
        const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        DWORD cut = length;
        while (cut > 0 && path[cut - 1] != L'\\' && path[cut - 1] != L'/') --cut;
        lstrcpynW(path + cut, L"tavrel.sem", static_cast<int>(MAX_PATH - cut));
    }
    return path;
}

bool load(Library& library) {
    library.handle = LoadLibraryW(libraryPath());
    if (!library.handle) return false;
    // Through an object pointer: the exports are cdecl, not FARPROC's stdcall.
    library.getModuleProperties = reinterpret_cast<GetModulePropertiesFunction>(
        reinterpret_cast<void*>(GetProcAddress(library.handle, "getModuleProperties")));
    library.makeModule =
        reinterpret_cast<MakeModuleFunction>(reinterpret_cast<void*>(GetProcAddress(library.handle, "makeModule")));
    return library.getModuleProperties && library.makeModule;
}

// The lowest thread-local slot free: it climbs when a load keeps a slot after
// its unload, and a process has only about a thousand.
DWORD firstFreeTlsSlot() {
    const DWORD slot = TlsAlloc();
    TlsFree(slot);
    return slot;
}

bool unloadCompletely(Library& library) {
    FreeLibrary(library.handle);
    library = Library{};
    return GetModuleHandleW(libraryPath()) == nullptr;
}
#else
bool load(Library& library) {
    library.handle = dlopen(TAVREL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library.handle) {
        std::fprintf(stderr, "%s\n", dlerror());
        return false;
    }
    library.getModuleProperties =
        reinterpret_cast<GetModulePropertiesFunction>(dlsym(library.handle, "getModuleProperties"));
    library.makeModule = reinterpret_cast<MakeModuleFunction>(dlsym(library.handle, "makeModule"));
    return library.getModuleProperties && library.makeModule;
}

bool unloadCompletely(Library& library) {
    dlclose(library.handle);
    library = Library{};
    void* still = dlopen(TAVREL_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!still) return true;
    dlclose(still);
    return false;
}
#endif

// One load: describe, one life of an instance, unload. Answers the first
// failing step, or nullptr.
const char* loadOnce(uint32_t round) {
    Library library;
    if (!load(library)) return "load";
    ModuleProperties properties{};
    if (library.getModuleProperties(0, &properties) != 1 || properties.interfaceVersion != moduleInterfaceVersion)
        return "getModuleProperties";
    if (!live(library.makeModule, round)) return "instance";
    if (!unloadCompletely(library)) return "unload";
    return nullptr;
}

// ---------------------------------------------------------------- tests

TEST(Soak, HundredThousandInstanceLivesLeaveMemoryFlat) {
    constexpr uint32_t warmUp = 10000, total = 100000;
    uint32_t failures = 0, firstFailure = 0;
    Memory before{};
    for (uint32_t cycle = 0; cycle < total; ++cycle) {
        if (cycle == warmUp) before = measure();
        if (!live(&makeModule, cycle) && failures++ == 0) firstFailure = cycle;
    }
    const Memory after = measure();
    report("100000 instance lives (after 10000 warm-up -> end)", before, after);
    EXPECT_EQ(failures, 0u) << "first failing cycle " << firstFailure;
    expectNoGrowth(before, after);
}

TEST(Soak, TwoThousandLibraryReloadsLeaveMemoryFlat) {
    constexpr uint32_t warmUp = 100, total = 2100;
#ifdef _WIN32
    const DWORD firstSlot = firstFreeTlsSlot();
#endif
    Memory before{};
    for (uint32_t round = 0; round < total; ++round) {
        if (round == warmUp) before = measure();
        if (const char* failed = loadOnce(round)) FAIL() << "reload " << round << ": " << failed;
#ifdef _WIN32
        // Checked every round: the process aborts once the slots run out.
        const DWORD slot = firstFreeTlsSlot();
        if (slot > firstSlot + 8)
            FAIL() << "after " << round + 1 << " loads and unloads " << slot - firstSlot
                   << " thread-local slots stay taken: every load keeps one";
#endif
    }
    const Memory after = measure();
    report("2000 library reloads (after 100 warm-up -> end)", before, after);
    expectNoGrowth(before, after, loaderCostPerLoadKb * (total - warmUp));
}

}  // namespace
