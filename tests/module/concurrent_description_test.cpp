// Two hosts' threads describing and opening instances at the same moment, each
// the first of the process: every caller must see the complete lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "framework/midi_word.h"
#include "host/binding/binding.h"

namespace {

// Each label is one above the value it stands for, so "10=9" shows channel 10 and stores 9; only
// "Any" breaks the pattern with -1.
constexpr const char* channelList =
    "Any=-1,1=0,2=1,3=2,4=3,5=4,6=5,7=6,8=7,9=8,10=9,11=10,12=11,13=12,14=13,15=14,16=15";

TEST(ConcurrentDescription, EveryFirstCallerSeesCompleteLists) {
    constexpr int threads = 8;
    std::atomic<int> ready{0};
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            semhost::RecordingHost host;
            host.pinCount = 5;
            const auto instance = semhost::Instance::make(makeModule, host);
            ++ready;
            // Every thread spins here until all eight hold an instance, so that the calls below
            // start together. Without the barrier the first thread could finish the lists before
            // the others had begun, and the race would go untested.
            while (ready.load() < threads) {}
            PinProperties record{};
            // Odd threads describe and even ones open. Threads 1, 3, 5 and 7 get pins 3, 2, 4 and
            // 3, so each of the three settings pins is somewhere the first one asked for.
            const int32_t pin = 2 + t % 3;
            instance->dispatch(t % 2 ? dispatchGetPinProperties : dispatchOpen, pin, 0,
                               reinterpret_cast<intptr_t>(&record));
            instance->describePin(2, record);
            // Each thread adds only to its own element, which the main thread reads after the
            // join, so the plain int vector needs no lock.
            failures[static_cast<size_t>(t)] += std::strcmp(record.choiceList, channelList) != 0;
            instance->describePin(3, record);
            failures[static_cast<size_t>(t)] += std::strlen(record.choiceList) != 820;
        });
    }
    for (auto& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

// Separate instances share nothing but the lists: each thread's traffic stays
// with its own host.
TEST(ConcurrentDescription, IndependentInstancesOnSeparateThreads) {
    constexpr int threads = 4;
    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            semhost::RecordingHost host;
            host.pinCount = 5;
            const auto instance = semhost::Instance::make(makeModule, host);
            instance->open();
            PinProperties record{};
            instance->describePin(4, record);
            *static_cast<int16_t*>(record.variable) = static_cast<int16_t>(t);
            instance->describePin(3, record);
            *static_cast<int16_t*>(record.variable) = -1;
            instance->describePin(2, record);
            *static_cast<int16_t*>(record.variable) = -1;
            for (uint32_t i = 0; i < 2000; ++i) {
                host.requests.clear();
                // Channel and Program In are both -1, so any program must leave as this thread's
                // t: in thread 2, i = 21 sends program 21 on channel index 5 and expects program 2
                // there.
                instance->deliverMidi(i, midi::programChange(i % 16, i % 128));
                const auto sent = host.sent();
                failures[static_cast<size_t>(t)] +=
                    sent.size() != 1 || sent[0].word != midi::programChange(i % 16, static_cast<uint32_t>(t)) ||
                    sent[0].clock != i || sent[0].pin != 1;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
