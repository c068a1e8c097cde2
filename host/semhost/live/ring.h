// A hand-over between two threads that neither waits nor allocates: one
// thread pushes, one pops, through a fixed array of slots. The live host's
// control thread hands settings changes to the process thread through one,
// and the process thread hands back what it applied through another.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <type_traits>

namespace semhost::live {

template <class Item, std::size_t capacity>
class Ring {
    static_assert(capacity >= 2 && (capacity & (capacity - 1)) == 0, "a power of two, for the index arithmetic");
    static_assert(std::is_trivially_copyable_v<Item>, "copied by its bytes, without constructors");

public:
    // The pushing thread's: false, and nothing changed, when every slot holds an item.
    bool push(const Item& item) noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == capacity) return false;
        slots_[tail & (capacity - 1)] = item;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    // The popping thread's: false when there is nothing to take.
    bool pop(Item& item) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        item = slots_[head & (capacity - 1)];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    // Apart, so that the two threads do not share a cache line for them.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::array<Item, capacity> slots_{};
};

}  // namespace semhost::live
