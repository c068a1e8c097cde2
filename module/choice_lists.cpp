#include "module/choice_lists.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace choice_lists {

char channelChoices[512];
char programInChoices[2048];
char programOutChoices[2048];

namespace {

// Set while the lists are not built. The release store after the build pairs
// with the acquire load of every reader, so no reader sees a half-built list.
std::atomic<unsigned char> choiceListsPending{1};
std::mutex buildLock;

// Labels count from 1 for the user; values are MIDI's numbers from 0.
void fill(char* list, const char* head, int first, int last) {
    std::size_t length = std::strlen(head);
    std::memcpy(list, head, length + 1);
    for (int v = first; v <= last; ++v) {
        char entry[16];
        const int written = std::snprintf(entry, sizeof entry, ",%d=%d", v + 1, v);
        std::memcpy(list + length, entry, static_cast<std::size_t>(written) + 1);
        length += static_cast<std::size_t>(written);
    }
}

}  // namespace

void build() noexcept {
    if (choiceListsPending.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> guard(buildLock);
    if (choiceListsPending.load(std::memory_order_relaxed) == 0) return;
    fill(channelChoices, "Any=-1", 0, 15);
    fill(programInChoices, "None=-2,Any=-1", 0, 127);
    fill(programOutChoices, "1=0", 1, 127);
    choiceListsPending.store(0, std::memory_order_release);
}

}  // namespace choice_lists
