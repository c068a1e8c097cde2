#include "host/semhost/validate/instruments/stack_depth.h"

#include <cstdint>

namespace semhost::validate {

namespace {

// Kept clear below the caller's frame: the watch's own frames on the way to
// the call, which the fill must not overwrite.
constexpr size_t clearance = 4096;
// Kept clear above the floor: what the system keeps there.
constexpr size_t floorMargin = 16 * 1024;

struct Measure {
    const unsigned char* floor = nullptr;
    unsigned char* top = nullptr;    // where the fill ends, below the caller
    unsigned char* dirty = nullptr;  // the lowest byte the last call changed: the fill starts there
    StackUse deepest;
};

thread_local Measure* measuring = nullptr;

// Plain loops the sanitizers leave alone: the stack below the caller holds
// the remains of returned frames, which they would take for live ones. Word
// by word, from aligned addresses.
using Word = uintptr_t;
constexpr Word patternWord = Word(0xA7A7A7A7A7A7A7A7ull);

__attribute__((no_sanitize("address", "thread"), noinline)) void fill(unsigned char* from, unsigned char* to) {
    for (Word* at = reinterpret_cast<Word*>(from); at < reinterpret_cast<Word*>(to); ++at) *at = patternWord;
}

__attribute__((no_sanitize("address", "thread"), noinline)) unsigned char* lowestChanged(unsigned char* from,
                                                                                         unsigned char* to) {
    for (const Word* at = reinterpret_cast<const Word*>(from); at < reinterpret_cast<const Word*>(to); ++at)
        if (*at != patternWord) return reinterpret_cast<unsigned char*>(const_cast<Word*>(at));
    return to;
}

// The address some bytes below another, aligned to a word: plain numbers,
// since the compiler rightly takes any pointer below a local for no object.
unsigned char* alignedBelow(const volatile void* address, size_t below) {
    return reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(address) - below) &
                                            ~uintptr_t(sizeof(Word) - 1));
}

}  // namespace

StackUse measureStack(size_t stackSize, const std::function<void()>& work) {
    StackUse result;
    const std::string problem = runOnThread(stackSize, [&] {
        Measure measure;
        measure.floor = alignedBelow(stackFloor() + floorMargin + sizeof(Word), 0);
        volatile unsigned char here = 0;
        measure.top = alignedBelow(&here, 64 * 1024);
        measure.dirty = const_cast<unsigned char*>(measure.floor);
        measuring = &measure;
        work();
        measuring = nullptr;
        result = measure.deepest;
    });
    if (!problem.empty()) result.call = problem;
    return result;
}

void beforeCallOnStack() {
    Measure* const measure = measuring;
    if (!measure) return;
    volatile unsigned char here = 0;
    unsigned char* const top = alignedBelow(&here, clearance);
    measure->top = top;
    if (measure->dirty < top) fill(measure->dirty, top);
    measure->dirty = top;
}

bool afterCallOnStack() {
    Measure* const measure = measuring;
    if (!measure) return false;
    unsigned char* const from = const_cast<unsigned char*>(measure->floor);
    unsigned char* const lowest = lowestChanged(from, measure->top);
    measure->dirty = lowest;
    // What the call used below the fill's top, and the clearance above it.
    const size_t depth = size_t(measure->top - lowest) + clearance;
    if (lowest >= measure->top || depth <= measure->deepest.deepest) return false;
    measure->deepest.deepest = depth;
    return true;
}

void nameDeepestCall(const std::string& call) {
    if (Measure* const measure = measuring) measure->deepest.call = call;
}

}  // namespace semhost::validate
