// Once a module is open, nothing the host does to it on the real-time path
// reaches the heap: MIDI, status changes with their resends, processing calls
// and pin descriptions. Every operator new and delete of the program is
// replaced by a counting one (natively with glibc, malloc and free too), and
// the counter itself is shown to see each form of allocation, the module's own
// included, so that a silent counter cannot pass the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "framework/module_abi.h"

#if defined(_WIN32)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// GCC announces a sanitizer by macro, Clang through __has_feature. The test is nested because a
// preprocessor without __has_feature could not parse its call on the #elif line.
#define TAVREL_SANITIZED 1
#endif
#endif

// The sanitizers bring their own malloc; elsewhere glibc lets a program put
// its own in front of the library's.
#if defined(__GLIBC__) && !defined(TAVREL_SANITIZED)
#define TAVREL_COUNT_MALLOC 1
extern "C" {
// The replacements of malloc and its relatives further down must reach the heap through these
// entries; calling malloc from inside the replaced malloc would recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}
#endif

namespace {

// Both totals only grow and are not reset; AllocationWindow works with differences. They are
// constant-initialized, so allocations made before main, during the start of other globals,
// already count correctly.
std::atomic<std::size_t> allocationCount{0};
std::atomic<std::size_t> freeCount{0};

// Hands its argument back so that it can wrap an allocation in a return statement. A null result
// is a failed allocation and leaves the count alone.
void* counted(void* block) {
    if (block) allocationCount.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// Deleting or freeing null is legal and gives nothing back, so it must not count as a release.
void released(void* block) {
    if (block) freeCount.fetch_add(1, std::memory_order_relaxed);
}

// Below the counted entries, so that operator new over malloc counts once.
void* rawAllocate(std::size_t size) {
#if defined(TAVREL_COUNT_MALLOC)
    // operator new must return a distinct non-null pointer even for zero bytes, while malloc(0)
    // may return null, which allocateOrThrow would take for exhausted memory. Hence at least one
    // byte is asked for.
    return __libc_malloc(size ? size : 1);
#else
    return std::malloc(size ? size : 1);
#endif
}

void rawFree(void* block) {
#if defined(TAVREL_COUNT_MALLOC)
    __libc_free(block);
#else
    std::free(block);
#endif
}

void* rawAllocateAligned(std::size_t size, std::size_t alignment) {
    if (size == 0) size = 1;
#if defined(_WIN32)
    // The Windows call takes the size first and the alignment second, the reverse of memalign
    // below. Its blocks may only go back through _aligned_free.
    return _aligned_malloc(size, alignment);
#elif defined(TAVREL_COUNT_MALLOC)
    return __libc_memalign(alignment, size);
#else
    void* block = nullptr;
    // posix_memalign refuses an alignment smaller than a pointer, so with 8-byte pointers a
    // request for 4 is raised to 8. It reports failure by its return value, which is turned into
    // null here.
    return posix_memalign(&block, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) == 0 ? block : nullptr;
#endif
}

// Kept apart from rawFree for the sake of Windows, where an aligned block passed to plain free
// corrupts the heap; elsewhere both end in the same call.
void rawFreeAligned(void* block) {
#if defined(_WIN32)
    _aligned_free(block);
#else
    rawFree(block);
#endif
}

// Shared by the throwing forms of new. The null test follows the counting, which ignores null, so
// a request that ends in bad_alloc is not counted.
void* allocateOrThrow(std::size_t size) {
    if (void* block = counted(rawAllocate(size))) return block;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
    if (void* block = counted(rawAllocateAligned(size, static_cast<std::size_t>(alignment)))) return block;
    throw std::bad_alloc();
}

void freeCounted(void* block) {
    released(block);
    rawFree(block);
}

void freeAlignedCounted(void* block) {
    released(block);
    rawFreeAligned(block);
}

}  // namespace

// Each operator calls the helpers directly instead of another operator, so one expression counts
// once. A form left to the library could bypass the counter or reach it by a route that differs
// between platforms.
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(rawAllocate(size)); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(rawAllocate(size)); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return counted(rawAllocateAligned(size, static_cast<std::size_t>(alignment)));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return counted(rawAllocateAligned(size, static_cast<std::size_t>(alignment)));
}

void operator delete(void* block) noexcept { freeCounted(block); }
void operator delete[](void* block) noexcept { freeCounted(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { freeCounted(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { freeCounted(block); }
// The size passed by sized deletes is not needed, because the underlying free finds the block's
// extent from its address alone.
void operator delete(void* block, std::size_t) noexcept { freeCounted(block); }
void operator delete[](void* block, std::size_t) noexcept { freeCounted(block); }
// The overloads with an alignment must release through the aligned path, since their blocks came
// from rawAllocateAligned.
void operator delete(void* block, std::align_val_t) noexcept { freeAlignedCounted(block); }
void operator delete[](void* block, std::align_val_t) noexcept { freeAlignedCounted(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { freeAlignedCounted(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { freeAlignedCounted(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { freeAlignedCounted(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { freeAlignedCounted(block); }

#if defined(TAVREL_COUNT_MALLOC)
extern "C" {
void* malloc(std::size_t size) noexcept { return counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) noexcept { return counted(__libc_calloc(count, size)); }
// A resize counts as one release and one allocation even when the block stays where it is, so a
// buffer that grows in place is still noticed. With a null block only the allocation counts, as
// for malloc.
void* realloc(void* block, std::size_t size) noexcept {
    released(block);
    return counted(__libc_realloc(block, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
    // A power of two shares no bit with the number below it: 64 & 63 is 0 and passes, 24 & 23 is
    // 16 and is refused. The errors are returned, not put in errno, and the result is left
    // unwritten.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    void* block = counted(__libc_memalign(alignment, size));
    if (!block) return 12;  // ENOMEM
    *result = block;
    return 0;
}
void free(void* block) noexcept {
    released(block);
    __libc_free(block);
}
}
#endif

namespace {

// What happened on the heap since the window opened.
class AllocationWindow {
public:
    std::size_t allocations() const { return allocationCount.load() - allocationsBefore; }
    std::size_t frees() const { return freeCount.load() - freesBefore; }

private:
    // The snapshot is taken when the object is constructed, so the place of its declaration is
    // where the window opens. As nothing global is reset, windows may overlap, as life, reopening
    // and closing do below.
    std::size_t allocationsBefore = allocationCount.load();
    std::size_t freesBefore = freeCount.load();
};

// Keeps the compiler from pairing an allocation with its release and
// dropping both.
void* volatile escaped;

template <class T>
T* escape(T* pointer) {
    // A volatile store followed by a volatile load: the compiler must assume that the pointer
    // coming back may be another one, and so has to perform both the new and the delete.
    escaped = pointer;
    return static_cast<T*>(escaped);
}

// An alignment of 64 exceeds what plain operator new promises on the usual platforms, so new Wide
// picks the overloads taking std::align_val_t, which the aligned rows are meant to reach.
struct alignas(64) Wide {
    unsigned char bytes[64];
};

TEST(AllocationCounter, SeesEveryFormOfAllocationAndRelease) {
    const struct {
        const char* form;
        void (*run)();
    } rows[] = {
        {"new, delete", [] { delete escape(new int(1)); }},
        {"new[], delete[]", [] { delete[] escape(new int[3]); }},
        {"nothrow new", [] { ::operator delete(escape(::operator new(8, std::nothrow)), std::nothrow); }},
        {"nothrow new[]", [] { ::operator delete[](escape(::operator new[](8, std::nothrow)), std::nothrow); }},
        {"sized delete", [] { ::operator delete(escape(::operator new(24)), 24); }},
        {"sized delete[]", [] { ::operator delete[](escape(::operator new[](24)), 24); }},
        {"aligned new, delete", [] { delete escape(new Wide()); }},
        {"aligned new[], delete[]", [] { delete[] escape(new Wide[2]); }},
        {"aligned nothrow new",
         [] {
             ::operator delete(escape(::operator new(64, std::align_val_t(64), std::nothrow)), std::align_val_t(64),
                               std::nothrow);
         }},
        {"aligned nothrow new[]",
         [] {
             ::operator delete[](escape(::operator new[](64, std::align_val_t(64), std::nothrow)), std::align_val_t(64),
                                 std::nothrow);
         }},
#if defined(TAVREL_COUNT_MALLOC)
        {"malloc, free", [] { std::free(escape(std::malloc(16))); }},
        {"calloc, free", [] { std::free(escape(std::calloc(2, 16))); }},
        {"aligned_alloc, free", [] { std::free(escape(aligned_alloc(64, 64))); }},
#endif
    };
    for (const auto& row : rows) {
        AllocationWindow window;
        row.run();
        // Both counts are copied before the first assertion, because the test framework may
        // allocate on its own while it reports.
        const std::size_t allocations = window.allocations();
        const std::size_t frees = window.frees();
        EXPECT_EQ(allocations, 1u) << row.form;
        EXPECT_EQ(frees, 1u) << row.form;
    }
}

// A host that keeps no record: it only counts what the contract says the
// module asks, so that it never allocates itself.
struct CountingHost {
    uint32_t sends = 0;
    uint32_t clockRequests = 0;
    uint32_t idleNotices = 0;
    uint32_t clock = 0;
    int32_t pinCount = 5;

    static int32_t MODULE_CDECL callback(ModuleBinding* binding, int32_t code, int32_t, int32_t, intptr_t, float) {
        // The handle is the address that make() passed in, so a CountingHost must stay in place
        // until its module has been closed.
        CountingHost& host = *reinterpret_cast<CountingHost*>(binding->hostHandle);
        switch (code) {
        case requestSendMidi: ++host.sends; return 0;
        // Advances on every request, so no two requests of a run get the same time.
        case requestGetClock: ++host.clockRequests; return static_cast<int32_t>(++host.clock);
        case requestIdleNotice: ++host.idleNotices; return 0;
        case requestGetPinCount: return host.pinCount;
        default: return 0;
        }
    }

    ModuleBinding* make() { return makeModule(0, moduleKindInstance, &callback, reinterpret_cast<intptr_t>(this)); }
    // Clears the tallies only; clock and pinCount belong to the host's behaviour and carry over
    // from one phase to the next.
    void reset() { sends = clockRequests = idleNotices = 0; }
};

int32_t dispatch(ModuleBinding* binding, int32_t code, int32_t index = 0, intptr_t pointer = 0) {
    return binding->dispatcherEntry(binding, code, index, 0, pointer, 0.0f);
}

int32_t describe(ModuleBinding* binding, int32_t pin, PinProperties* record) {
    return dispatch(binding, dispatchGetPinProperties, pin, reinterpret_cast<intptr_t>(record));
}

void deliver(ModuleBinding* binding, uint32_t clock, int32_t type, int32_t value, intptr_t pointer) {
    // The event lives on this stack frame and is gone once eventEntry returns. For a status change
    // the pointer field carries the pin index, not an address.
    const ModuleEvent event{clock, type, value, 0, pointer};
    binding->eventEntry(binding->moduleObject, &event);
}

// The library's shared choice lists are built by its first description ever;
// that one may allocate, and happens outside every window.
void describeOnce() {
    CountingHost host;
    // The assertion below returns from this helper alone, and the calling test would go on. Pin 0
    // is enough to have the lists built, although it has no list itself, and no open is needed for
    // it.
    ModuleBinding* binding = host.make();
    ASSERT_NE(binding, nullptr);
    PinProperties record{};
    describe(binding, 0, &record);
    dispatch(binding, dispatchClose);
}

TEST(EventPath, TheModulesOwnAllocationsAreSeen) {
#if !defined(TAVREL_COUNT_MALLOC)
    // GTEST_SKIP returns at once. Without the counted malloc the rows below would see zero
    // allocations and fail for a reason that has nothing to do with the module.
    GTEST_SKIP() << "the module allocates with malloc, counted only in the native build without sanitizers";
#endif
    describeOnce();
    // The object has room for the five pins it describes; only a host that
    // counts more makes open allocate a block of its own.
    const struct {
        int32_t pinCount;
        // What makeModule and the first open allocate together: one block for the object, and one
        // more above five pins. So a count of 5 gives 1, and 6 gives 2.
        std::size_t allocations;
    } rows[] = {{5, 1}, {2, 1}, {0, 1}, {6, 2}, {40, 2}};
    for (const auto& row : rows) {
        CountingHost host;
        host.pinCount = row.pinCount;
        AllocationWindow life;
        ModuleBinding* binding = host.make();
        ASSERT_NE(binding, nullptr);
        dispatch(binding, dispatchOpen);
        const std::size_t allocated = life.allocations();
        EXPECT_EQ(allocated, row.allocations) << "makeModule and open, " << row.pinCount << " pins";

        // A second open replaces the block made for a larger table: at 6 pins one allocation and
        // one release, at 5 pins neither. The number of blocks held is the same afterwards.
        AllocationWindow reopening;
        dispatch(binding, dispatchOpen);
        EXPECT_EQ(reopening.allocations(), row.allocations - 1) << "a second open, " << row.pinCount << " pins";
        EXPECT_EQ(reopening.frees(), row.allocations - 1) << "a second open, " << row.pinCount << " pins";

        AllocationWindow closing;
        dispatch(binding, dispatchClose);
        const std::size_t freed = closing.frees();
        const std::size_t allocatedByClose = closing.allocations();
        // The figure from the first open still holds after the second, which gave back as many
        // blocks as it took. At 40 pins, close must therefore free two.
        EXPECT_EQ(freed, allocated) << "close frees what makeModule and open allocated, " << row.pinCount << " pins";
        EXPECT_EQ(allocatedByClose, 0u);
    }
}

TEST(EventPath, AllocatesNothingOnceOpen) {
    describeOnce();
    CountingHost host;
    ModuleBinding* binding = host.make();
    ASSERT_NE(binding, nullptr);
    int16_t* settings[5] = {};
    // The variables are fetched before the open and written after it, so this also relies on open
    // leaving their addresses unchanged.
    for (int32_t pin = 2; pin < 5; ++pin) {
        PinProperties record{};
        describe(binding, pin, &record);
        settings[pin] = static_cast<int16_t*>(record.variable);
        ASSERT_NE(settings[pin], nullptr) << "pin " << pin;
    }
    dispatch(binding, dispatchOpen);
    *settings[2] = -1;
    *settings[3] = 5;
    *settings[4] = 9;

    const struct {
        const char* phase;
        // Plain function pointers, to which lambdas without captures convert; a std::function
        // could allocate and spoil the measurement. What a phase needs comes in through its
        // arguments.
        void (*run)(ModuleBinding* binding, int16_t* const* settings);
        uint32_t sends, clockRequests, idleNotices;
    } phases[] = {
        {"MIDI: every status byte with sixteen data pairs",
         [](ModuleBinding* b, int16_t* const*) {
             // The data bytes leave the MIDI range on purpose: data = 15 gives 135 and 75 with the
             // top nibble set, so status 0x90 becomes 0xF04B8790. Every one of the 4096 words must
             // still be sent once.
             for (uint32_t status = 0; status < 256; ++status)
                 for (uint32_t data = 0; data < 16; ++data)
                     deliver(b, status * 16 + data, eventMidi,
                             static_cast<int32_t>(status + (data * 9 << 8) + (data * 5 << 16) + (data << 28)), 0);
         },
         256 * 16, 0, 0},
        {"status changes on every pin, settings rewritten before each",
         [](ModuleBinding* b, int16_t* const* s) {
             for (int32_t round = 0; round < 200; ++round)
                 for (int32_t pin = 0; pin < 5; ++pin) {
                     // Pin 2 runs through -1 to 15 and the program pins through -2 to 127, which
                     // are all the values their lists offer. Of the five pins only these three
                     // resend, hence 200 * 3 * 16 sends against 200 * 5 clock requests.
                     if (pin >= 2) *s[pin] = static_cast<int16_t>(pin == 2 ? round % 17 - 1 : round % 130 - 2);
                     deliver(b, 0, eventPinStatus, round % 3, pin);
                 }
         },
         200 * 3 * 16, 200 * 5, 0},
        {"processing calls",
         [](ModuleBinding* b, int16_t* const*) {
             for (int i = 0; i < 2000; ++i) b->processingEntry(b->moduleObject);
         },
         0, 0, 2000},
        {"pin descriptions, refused indexes too",
         [](ModuleBinding* b, int16_t* const*) {
             // Eight indexes a round, of which -1, 5 and 6 are refused. The host is asked for
             // nothing, so all three expected tallies are 0.
             for (int round = 0; round < 300; ++round)
                 for (int32_t pin = -1; pin < 7; ++pin) {
                     PinProperties record{};
                     describe(b, pin, &record);
                 }
         },
         0, 0, 0},
        {"all of them interleaved",
         [](ModuleBinding* b, int16_t* const*) {
             for (uint32_t i = 0; i < 1000; ++i) {
                 // A program change on channel i & 15. With the sixteen sends caused by the status
                 // change that follows, one pass makes 17 sends, one clock request and one idle
                 // notice.
                 deliver(b, i, eventMidi, static_cast<int32_t>(0xC0 + (i & 15) + ((i & 7) << 8)), 0);
                 deliver(b, i, eventPinStatus, 0, 3);
                 b->processingEntry(b->moduleObject);
                 PinProperties record{};
                 describe(b, static_cast<int32_t>(i % 5), &record);
             }
         },
         1000 * 17, 1000, 1000},
    };
    for (const auto& phase : phases) {
        // Has to come before the phase runs, as the expected figures are per phase and not running
        // totals.
        host.reset();
        AllocationWindow window;
        phase.run(binding, settings);
        const std::size_t allocations = window.allocations();
        const std::size_t frees = window.frees();
        EXPECT_EQ(allocations, 0u) << phase.phase;
        EXPECT_EQ(frees, 0u) << phase.phase;
        // The work was done: a module that sent nothing would allocate nothing too.
        EXPECT_EQ(host.sends, phase.sends) << phase.phase;
        EXPECT_EQ(host.clockRequests, phase.clockRequests) << phase.phase;
        EXPECT_EQ(host.idleNotices, phase.idleNotices) << phase.phase;
    }
    dispatch(binding, dispatchClose);
}

}  // namespace
