// Event delivery, pin status with its one-off reset, and MIDI output.
#include <gtest/gtest.h>

#include <vector>

#include "tests/framework/probe_module.h"
#include "tests/host/support/requests.h"

namespace {

using Log = std::vector<std::string>;

// A probe opened with three set-up MIDI pins.
struct OpenProbe : ProbeFixture {
    // The descriptions and the count must be in place before open, because open is what builds the
    // pin table from them. Opening logs an entry and asks for the pin count, so both records are
    // cleared afterwards and a test sees only what its own events cause.
    OpenProbe() {
        module->descriptions.assign(3, {pinDataMidi, nullptr, 0});
        host.pinCount = 3;
        instance->open();
        log.clear();
        host.requests.clear();
    }
};

TEST(Events, UnknownTypesChangeAndCallNothing) {
    // 0x100 has a low byte of 0, which is the type of a pin status event, so a type cut down to
    // eight bits would be taken for one and logged.
    for (int32_t type : {1, 3, 20, 22, -1, 0x100}) {
        OpenProbe probe;
        // Read as a pin status, this event would name the valid pin 1 with status 1. That status
        // is reset to 0 after the callback, so the empty log, more than the status check, shows
        // that nothing was called.
        probe.instance->deliver(ModuleEvent{5, type, 1, 6, 1});
        EXPECT_TRUE(probe.log.empty()) << "type " << type;
        EXPECT_TRUE(probe.host.requests.empty()) << "type " << type;
        EXPECT_EQ(probe.module->pinAt(1)->status(), 0) << "type " << type;
    }
}

TEST(Events, PinStatusIsKeptExceptTheOneOff) {
    const struct {
        int32_t status;
        // The status the pin holds while the callback runs, as opposed to the one left once
        // delivery has finished.
        int32_t seenDuring;
        int32_t after;
        // A status the callback stores in the pin itself, with -1 for storing none, as the row
        // with status 2 shows by ending at 2.
        int32_t overrideStatus;
    } rows[] = {
        {0, 0, 0, -1},    {1, 1, 0, -1}, {2, 2, 2, -1},
        {-7, -7, -7, -1}, {1, 1, 0, 5},  // the one-off resets whatever the module stored
        {3, 3, 5, 5},
    };
    // The reset depends on the delivered status, not on what the pin holds afterwards. With {1, 1,
    // 0, 5} the callback sees 1 and stores 5, and the pin still ends at 0; with {3, 3, 5, 5} the
    // stored 5 stays.
    for (const auto& row : rows) {
        OpenProbe probe;
        probe.module->overrideStatus = row.overrideStatus;
        probe.instance->deliverPinStatus(2, row.status);
        EXPECT_EQ(probe.log, (Log{"onPinStatusChange 2"})) << "status " << row.status;
        EXPECT_EQ(probe.module->statusSeen, std::vector<int32_t>{row.seenDuring}) << "status " << row.status;
        EXPECT_EQ(probe.module->pinAt(2)->status(), row.after) << "status " << row.status;
        EXPECT_EQ(probe.module->pinAt(1)->status(), 0) << "only the named pin changes";
        EXPECT_TRUE(probe.host.requests.empty());
    }
}

TEST(Events, PinStatusTakesThePinFromPointerOnly) {
    OpenProbe probe;
    // The status 2 is also a valid pin index, so taking the pin from the wrong field would log pin
    // 2 instead of pin 1.
    const ModuleEvent event{9, eventPinStatus, 2, 0, 1};
    probe.instance->deliver(event);
    EXPECT_EQ(probe.log, (Log{"onPinStatusChange 1"}));
    EXPECT_EQ(probe.module->pinAt(1)->status(), 2);
}

TEST(Events, PinStatusOutsideTheSetUpPinsIsIgnored) {
    OpenProbe probe;
    probe.host.pinCount = 5;  // pins 3 and 4 counted but never described
    // Opening again rebuilds the table with five slots while there are still three descriptions.
    // Checking an event's pin against the count alone would let 3 and 4 through to pins that were
    // never set up.
    probe.instance->open();
    probe.host.requests.clear();
    probe.log.clear();
    for (intptr_t pin : {3, 4, 5, -1, 100000}) probe.instance->deliverPinStatus(static_cast<int32_t>(pin), 2);
    EXPECT_TRUE(probe.log.empty());
    EXPECT_TRUE(probe.host.requests.empty());
}

TEST(Events, MidiPassesClockWordAndLow16BitsOfSecondValue) {
    OpenProbe probe;
    // The clock and the message have their top bit set and must arrive as unsigned numbers. Of
    // 0x7ABC1234 only 0x1234, which is 4660, may reach the callback.
    probe.instance->deliverMidi(0xFFFFFFF0u, 0xFF123456u, 0x7ABC1234);
    EXPECT_EQ(probe.log, (Log{"onMidiData 4294967280 4279383126 4660"}));
}

TEST(Events, RunRoutineRunsOnTheModuleOnce) {
    OpenProbe probe;
    const ProcessRoutine routine = ProcessRoutine::of<&ProbeModule::routine>();
    probe.instance->deliver(ModuleEvent{3, eventRunRoutine, 2, 4, reinterpret_cast<intptr_t>(routine.entry)});
    EXPECT_EQ(probe.log, (Log{"routine"}));
    // No request means that the routine was run but not installed, since installing a different
    // routine tells the host.
    EXPECT_TRUE(probe.host.requests.empty());
}

TEST(MidiOutput, SendMidiNamesThePinItIsCalledOn) {
    OpenProbe probe;
    // The host's answer is what sendMidi returns, so 17 must come back for each pin.
    probe.host.script = [](const semhost::Request&) { return 17; };
    for (int32_t index : {1, 0, 2}) {
        probe.host.requests.clear();
        EXPECT_EQ(probe.module->pinAt(index)->sendMidi(0x80000001u, 0x00403C90u), 17);
        ASSERT_EQ(probe.host.requests.size(), 1u);
        const semhost::Request& request = probe.host.requests[0];
        EXPECT_EQ(request.binding, probe.binding);
        EXPECT_EQ(request.code, requestSendMidi);
        EXPECT_EQ(request.index, index);
        EXPECT_EQ(request.value, 0x00403C90);
        // The clock travels in the pointer argument. Only its low 32 bits are compared, so the
        // check holds however the top bit was extended into a wider pointer.
        EXPECT_EQ(static_cast<uint32_t>(request.pointer), 0x80000001u);
        EXPECT_EQ(request.floatValue, 0.0f);
    }
}

// A MidiOutput bound to a set-up pin makes the very request of that pin's
// sendMidi; unbound, or bound to an index the table has no set-up pin for,
// it reaches no host.
TEST(MidiOutput, ABoundOutputSendsAsItsPinDoes) {
    const struct {
        int32_t index;
        bool bind;
        bool sends;
    } rows[] = {{0, true, true},  {1, true, true},   {2, true, true},
                {3, true, false}, {-1, true, false}, {1, false, false}};
    for (const auto& row : rows) {
        OpenProbe probe;
        MidiOutput output;
        if (row.bind) output.bind(*probe.module, row.index);
        output.send(0x80000001u, 0xAB403C90u);
        std::vector<semhost::Request> expected;
        if (row.sends) {
            semhost::RecordingHost& host = probe.host;
            // The requests made by the output are set aside, the pin sends the same message into
            // an emptied record to give the expected request, and the first ones are put back.
            // Without the copy, the clearing would lose what is under test.
            const std::vector<semhost::Request> sent = host.requests;
            host.requests.clear();
            probe.module->pinAt(row.index)->sendMidi(0x80000001u, 0xAB403C90u);
            expected = host.requests;
            host.requests = sent;
        }
        // This has to stop the test on a mismatch, because the loop below indexes both lists by
        // the expected size. For the rows that do not send, both must be empty.
        ASSERT_EQ(probe.host.requests.size(), expected.size()) << "index " << row.index << ", bound " << row.bind;
        for (size_t i = 0; i < expected.size(); ++i) {
            const semhost::Request &got = probe.host.requests[i], &want = expected[i];
            EXPECT_EQ(got.binding, want.binding);
            EXPECT_EQ(got.code, want.code);
            EXPECT_EQ(got.index, want.index);
            EXPECT_EQ(got.value, want.value);
            EXPECT_EQ(got.pointer, want.pointer);
            EXPECT_EQ(got.floatValue, want.floatValue);
        }
    }
}

TEST(MidiOutput, GetClockAsksTheHost) {
    OpenProbe probe;
    // The top bit is set, so the clock must survive the way back from the host as a full unsigned
    // 32-bit number.
    probe.host.clock = 0xCAFEF00Du;
    EXPECT_EQ(probe.module->getClock(), 0xCAFEF00Du);
    ASSERT_EQ(probe.host.requests.size(), 1u);
    const semhost::Request& request = probe.host.requests[0];
    EXPECT_EQ(request.code, requestGetClock);
    EXPECT_TRUE(carriesOnlyItsCode(request));
}

}  // namespace
