// The built channel_filter.so on the test host: its pins, and what it passes.
#include <cstdio>
#include <vector>

#include "host/test_host/test_host.h"

namespace {

int failures = 0;

void check(bool condition, const char* what) {
    if (condition) return;
    std::printf("FAILED: %s\n", what);
    ++failures;
}

// What the filter sends for one message, after the settings given.
std::vector<tavrel::SentMessage> passes(tavrel::TestHost& host, uint32_t message) {
    // Messages sent by earlier calls are cleared first, so the result holds just what this one
    // message caused.
    host.clear();
    host.midi(100, message);
    return host.sent();
}

}  // namespace

int main() {
    tavrel::TestHost host(MODULE_FILE);
    if (!host.error().empty()) {
        std::printf("%s\n", host.error().c_str());
        return 1;
    }
    check(host.open(4), "open with four pins");
    check(host.describePins().size() == 4, "four pins described");

    // The status is the low byte: 0x403C92 is a note-on (0x90) on wire channel 2, shown to users
    // as channel 3, with note 0x3C and velocity 0x40.
    const uint32_t noteOnChannel1 = 0x403C90, noteOnChannel3 = 0x403C92, clockTick = 0xF8;
    const std::vector<tavrel::SentMessage> none;
    // The whole record is compared here: pin 1 is "MIDI Out", and clock and word must come through
    // unchanged.
    check(passes(host, noteOnChannel3) == std::vector<tavrel::SentMessage>{{1, 100, noteOnChannel3}},
          "by default every channel passes");

    // The entry value is the wire channel, so 2 matches the low digit of 0x92 and not that of
    // 0x90.
    check(host.set(2, 2), "Channel set to 3 (entry value 2)");
    check(passes(host, noteOnChannel3).size() == 1, "channel 3 passes");
    check(passes(host, noteOnChannel1) == none, "channel 1 is dropped");
    check(passes(host, clockTick).size() == 1, "a system message passes");

    // Channel stays at 3, so the two note results must swap.
    check(host.set(3, 1), "Mode set to Block");
    check(passes(host, noteOnChannel3) == none, "Block drops channel 3");
    check(passes(host, noteOnChannel1).size() == 1, "Block passes channel 1");

    if (failures == 0) std::printf("channel_filter: all checks passed\n");
    // The exit status carries the result to whatever runs the test.
    return failures == 0 ? 0 : 1;
}
