#include "module/choice_lists.h"

#include <atomic>
#include <charconv>
#include <cstring>

namespace choice_lists {

char channelChoices[512];
char programInChoices[2048];
char programOutChoices[2048];

namespace {
enum : unsigned char { built = 0, pending = 1, building = 2 };
}  // namespace

namespace detail {
// 1 while the lists are not built, 2 while one caller builds them, 0 once they
// are complete. The release store after the build pairs with every reader's
// acquire load, so no reader sees a half-built list. No mutex: a lock would tie
// the library to a thread runtime that keeps state in the host's process after
// the library is unloaded.
std::atomic<unsigned char> state{pending};
}  // namespace detail

namespace {

char* appendNumber(char* at, int number) { return std::to_chars(at, at + 12, number).ptr; }

// Labels count from 1 for the user; values are MIDI's numbers from 0. Each
// entry reads ",label=value".
void fill(char* list, const char* head, int first, int last) {
    const std::size_t headLength = std::strlen(head);
    std::memcpy(list, head, headLength);
    char* end = list + headLength;
    for (int v = first; v <= last; ++v) {
        *end++ = ',';
        end = appendNumber(end, v + 1);
        *end++ = '=';
        end = appendNumber(end, v);
    }
    *end = '\0';
}

}  // namespace

void detail::buildFirst() noexcept {
    unsigned char expected = pending;
    if (!state.compare_exchange_strong(expected, building, std::memory_order_acquire)) {
        // Another caller is building: a few microseconds, once per process.
        while (state.load(std::memory_order_acquire) != built) {}
        return;
    }
    fill(channelChoices, "Any=-1", 0, 15);
    fill(programInChoices, "None=-2,Any=-1", 0, 127);
    fill(programOutChoices, "1=0", 1, 127);
    state.store(built, std::memory_order_release);
}

}  // namespace choice_lists
