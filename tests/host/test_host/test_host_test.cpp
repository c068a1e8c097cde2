// Tavrel::test_host, the host of module authors' unit tests, through its
// interface alone, on a module library built as an author builds one.
#include "host/test_host/test_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tavrel::SentMessage;
using tavrel::TestHost;

// Must keep the order of the module's own PinIndex, since pins are addressed by number alone.
// pinCount doubles as the count given to open and as the first index that is out of range.
enum : int32_t { pinMidiIn, pinMidiOut, pinList, pinByte, pinInt, pinHost, pinCount };
// The module's four untouched guard bytes read as one word. They are all equal, so byte order does
// not matter.
constexpr uint32_t guard = 0x5A5A5A5Au;

TEST(TestHost, OpensWithThePinCountAsTheFirstAnswer) {
    TestHost host(SETTINGS_MODULE);
    ASSERT_EQ(host.error(), "");
    // Constructing the host only makes the library ready; there is no module instance until open.
    EXPECT_FALSE(host.isOpen());
    ASSERT_TRUE(host.open(pinCount));
    EXPECT_TRUE(host.isOpen());
    const std::vector<tavrel::HostCall> calls = host.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].code, requestGetPinCount);
    EXPECT_EQ(host.describePins().size(), static_cast<size_t>(pinCount));
    PinProperties record;
    ASSERT_TRUE(host.describePin(pinList, record));
    EXPECT_STREQ(record.name, "List");
    EXPECT_FALSE(host.describePin(pinCount, record));
    EXPECT_NE(host.moduleObject(), nullptr);
}

// Each setting written with its type's width, whatever the value given, and
// announced; the module's answer comes at the clock the script gives.
TEST(TestHost, WritesEachSettingWithTheWidthOfItsDataType) {
    struct Case {
        int32_t pin;
        int32_t value;
        uint32_t held;  // what the module's variable holds afterwards
    };
    const Case cases[] = {
        {pinList, 7, 7},
        {pinList, -1, 0xFFFFFFFFu},         // the entry's value, sign-extended by the module
        {pinList, 0x12345, 0x2345},         // 16 bits
        {pinByte, 200, 200},                //
        {pinByte, 0x1FF, 0xFF},             // 8 bits
        {pinInt, -5, 0xFFFFFFFBu},          //
        {pinInt, 0x7FFFFFFF, 0x7FFFFFFFu},  // 32 bits
        {pinHost, 0x48560001, 0x48560001u},
    };
    TestHost host(SETTINGS_MODULE);
    ASSERT_TRUE(host.open(pinCount));
    uint32_t clock = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE("pin " + std::to_string(c.pin) + " value " + std::to_string(c.value));
        host.setClock(clock, 10);
        // Drops what open and the previous case recorded, so the comparisons below see this case
        // alone.
        host.clear();
        ASSERT_TRUE(host.set(c.pin, c.value));
        // The second message carries the bytes right after the variable. Writing 0x1FF to the byte
        // pin as a wider integer would still give 0xFF first, but would change the guard.
        EXPECT_EQ(host.sent(), (std::vector<SentMessage>{{pinMidiOut, clock, c.held}, {pinMidiOut, clock, guard}}));
        // One entry, because the module asks for the clock once per change and stamps both sends
        // with it.
        EXPECT_EQ(host.clocksGiven(), std::vector<uint32_t>{clock});
        // A new clock for each case keeps a stale answer from passing.
        clock += 1000;
    }
}

TEST(TestHost, RefusesToSetAPinWithoutAValue) {
    TestHost host(SETTINGS_MODULE);
    ASSERT_TRUE(host.open(pinCount));
    host.clear();
    // The first pin exists but carries MIDI, and the second is past the end. The module reports
    // even on pins it has no setting for, so the empty list of sends also shows that no change was
    // announced.
    EXPECT_FALSE(host.set(pinMidiIn, 1));
    EXPECT_FALSE(host.set(pinCount, 1));
    EXPECT_TRUE(host.sent().empty());
}

TEST(TestHost, DeliversMidiAndRecordsTheSends) {
    TestHost host(SETTINGS_MODULE);
    ASSERT_TRUE(host.open(pinCount));
    host.clear();
    // The status is in the low byte: 0x403C90 is note on 0x90, key 0x3C, velocity 0x40.
    host.midi(100, 0x403C90);
    host.midi(250, 0x0040B3);
    EXPECT_EQ(host.sent(), (std::vector<SentMessage>{{pinMidiOut, 100, 0x403C90}, {pinMidiOut, 250, 0x0040B3}}));
    // Exactly two calls: passing MIDI through makes the module ask the host for nothing else, not
    // even the clock.
    EXPECT_EQ(host.codes(), (std::vector<int32_t>{requestSendMidi, requestSendMidi}));
    const std::vector<tavrel::HostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].index, pinMidiOut);
    EXPECT_EQ(calls[1].value, 0x0040B3);
    // A recorded send holds the pin in index, the message in value and the clock in pointer.
    EXPECT_EQ(calls[1].pointer, 250);
}

TEST(TestHost, ClosesAndOpensAFreshInstance) {
    TestHost host(SETTINGS_MODULE);
    ASSERT_TRUE(host.open(pinCount));
    // Leaves 42 in the first instance, which would show up below if any state outlived close.
    ASSERT_TRUE(host.set(pinInt, 42));
    host.close();
    EXPECT_FALSE(host.isOpen());
    EXPECT_EQ(host.binding(), nullptr);
    host.midi(1, 0x90);  // nothing to deliver to: nothing happens
    ASSERT_TRUE(host.open(pinCount));
    host.clear();
    // Announces a change without writing a value, so the module reports what its variable started
    // with: 0, at clock 0 since no clock was set.
    host.pinStatus(pinInt);
    EXPECT_EQ(host.sent(), (std::vector<SentMessage>{{pinMidiOut, 0, 0}, {pinMidiOut, 0, guard}}));
}

TEST(TestHost, SaysWhyALibraryCannotBeUsed) {
    // A failed load does not throw: the reason is kept in error, and open then returns false.
    TestHost missing("no-such-module.so");
    EXPECT_NE(missing.error().find("no-such-module.so"), std::string::npos) << missing.error();
    EXPECT_FALSE(missing.open(2));
    EXPECT_TRUE(missing.calls().empty());
    // The cast selects the constructor that takes a module factory instead of a library path.
    TestHost none(static_cast<MakeModuleFunction>(nullptr));
    EXPECT_NE(none.error(), "");
    EXPECT_FALSE(none.open(2));
}

}  // namespace
