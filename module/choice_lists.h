// The three settings lists, shared by every instance and built on first use.
#pragma once

#include <atomic>

namespace choice_lists {

// Builds the lists once; safe when two threads ask first at the same moment.
// Once they are built it costs one atomic load, here inline, and takes no
// lock.
inline void build() noexcept;

// Complete texts once build() has returned.
extern char channelChoices[512];
extern char programInChoices[2048];
extern char programOutChoices[2048];

namespace detail {
// 0 once the lists are complete; see choice_lists.cpp.
extern std::atomic<unsigned char> state;
void buildFirst() noexcept;
}  // namespace detail

inline void build() noexcept {
    if (detail::state.load(std::memory_order_acquire) != 0) detail::buildFirst();
}

}  // namespace choice_lists
