// The dispatcher entry, the base object's own operations and its defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/framework/probe_module.h"
#include "tests/host/support/requests.h"

namespace {

using Log = std::vector<std::string>;

// Every row sends value 5 and float 1.0 whatever its code, and the answer is 0 in all five cases,
// so an operation's effect shows in the log and not in the returned number.
TEST(Dispatcher, EachCodeReachesItsOperation) {
    const struct {
        int32_t code;
        int32_t index;
        intptr_t pointer;
        Log expected;
    } rows[] = {
        {dispatchOpen, 0, 0, {"open"}},
        {dispatchSetSampleRate, 0, 0, {"setSampleRate"}},
        {dispatchSetBlockSize, 0, 0, {"setBlockSize"}},
        {dispatchCode8, 3, 4, {"onDispatch8"}},
        {dispatchCode12, 7, 99, {"onDispatch12 7 99"}},
    };
    for (const auto& row : rows) {
        // A new probe for each row keeps its log to the one dispatch; with a shared probe the
        // entries of earlier rows would pile up and the comparison would fail.
        ProbeFixture probe;
        EXPECT_EQ(probe.instance->dispatch(row.code, row.index, 5, row.pointer, 1.0f), 0) << "code " << row.code;
        EXPECT_EQ(probe.log, row.expected) << "code " << row.code;
    }
}

TEST(Dispatcher, UnknownCodesCallNothingAndAnswerZero) {
    for (int32_t code : {4, 5, 7, 9, 10, 11, 13, 100, -1, INT32_MIN}) {
        ProbeFixture probe;
        // Value 2 and float 4.0 differ from the defaults 1024 and 44100, so a code that wrongly
        // reached one of the two setters would show in the last two checks even if nothing was
        // logged.
        EXPECT_EQ(probe.instance->dispatch(code, 1, 2, 3, 4.0f), 0) << "code " << code;
        EXPECT_TRUE(probe.log.empty()) << "code " << code;
        EXPECT_TRUE(probe.host.requests.empty()) << "code " << code;
        EXPECT_EQ(probe.module->getSampleRate(), 44100.0f) << "code " << code;
        EXPECT_EQ(probe.module->getBlockSize(), 1024) << "code " << code;
    }
}

TEST(Dispatcher, SampleRateAndBlockSizeTakeTheirOwnArgumentOnly) {
    ProbeFixture probe;
    EXPECT_EQ(probe.module->getSampleRate(), 44100.0f);
    EXPECT_EQ(probe.module->getBlockSize(), 1024);
    // The rate is read from the float argument and the block size from the value argument. Here
    // 48000 in the value slot must not become the rate or touch the block size, and in the next
    // dispatch 22050.0 in the float slot must leave the rate at 96000.
    probe.instance->dispatch(dispatchSetSampleRate, 7, 48000, 0, 96000.0f);
    EXPECT_EQ(probe.module->getSampleRate(), 96000.0f);
    EXPECT_EQ(probe.module->getBlockSize(), 1024);
    probe.instance->dispatch(dispatchSetBlockSize, 7, 256, 0, 22050.0f);
    EXPECT_EQ(probe.module->getBlockSize(), 256);
    EXPECT_EQ(probe.module->getSampleRate(), 96000.0f);
    EXPECT_TRUE(probe.host.requests.empty());
}

TEST(Dispatcher, PinPropertiesAnswersExactlyOneOrZeroAndDoesNotClear) {
    ProbeFixture probe;
    probe.module->descriptions.assign(5, {pinDataMidi, nullptr, 0});
    for (int32_t index = -1; index <= 5; ++index) {
        PinProperties record;
        // The 0x5A fill makes a write visible: if the dispatcher zeroed the record before handing
        // it on, the reserved word would read 0 and not 0x5A5A5A5A.
        std::memset(&record, 0x5A, sizeof record);
        // Five descriptions make 0 to 4 the valid indexes, so the loop also tries one index on
        // each side, -1 and 5, which must answer 0.
        const int32_t expected = index >= 0 && index <= 4 ? 1 : 0;
        EXPECT_EQ(probe.instance->dispatch(dispatchGetPinProperties, index, 0, reinterpret_cast<intptr_t>(&record)),
                  expected)
            << "index " << index;
        // This is checked for the refused indexes too, so a failed query may not wipe the record
        // either.
        EXPECT_EQ(record.reserved, 0x5A5A5A5A) << "index " << index << ": the record is the host's, not cleared";
    }
}

TEST(Dispatcher, DefaultPinPropertiesAnswersFalseAndLeavesTheRecord) {
    semhost::RecordingHost host;
    const auto module = makeBaseModule(host);
    PinProperties record;
    std::memset(&record, 0x5A, sizeof record);
    // The copy is taken after the fill, so comparing all the bytes catches a write to any field by
    // the default description.
    const PinProperties before = record;
    EXPECT_EQ(module->describePin(0, record), 0);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
    EXPECT_EQ(module->close(), 1);
}

TEST(Dispatcher, CloseRunsCloseThenDestroysAndAnswersOne) {
    {
        // A module that was never opened has no pin table, and close must still work. The log
        // belongs to the fixture, so it can be read after the module is destroyed, and it fixes
        // the order: the close operation first, then the destructor.
        ProbeFixture neverOpened;
        EXPECT_EQ(neverOpened.instance->close(), 1);
        EXPECT_EQ(neverOpened.log, (Log{"close", "destroyed"}));
        EXPECT_TRUE(neverOpened.host.requests.empty());
    }
    {
        ProbeFixture emptyTable;
        // A count of 0 still gives a table that exists but has no pins, which is a different state
        // for close to release than having no table at all.
        emptyTable.host.pinCount = 0;
        emptyTable.instance->open();
        EXPECT_EQ(emptyTable.instance->close(), 1);
        EXPECT_EQ(emptyTable.log, (Log{"open", "close", "destroyed"}));
    }
    // The base's own close and destructor: no override at all.
    semhost::RecordingHost host;
    EXPECT_EQ(makeBaseModule(host)->close(), 1);
}

TEST(CallHost, CarriesTheBindingAddressAndEveryArgument) {
    ProbeFixture probe;
    probe.host.script = [](const semhost::Request&) { return -123; };
    // The arguments all differ, so two of them swapped on the way to the host would fail a check
    // below. The script's -123 must come back unchanged, sign included.
    EXPECT_EQ(probe.module->callHost(41, -2, 3, -4, 5.5f), -123);
    ASSERT_EQ(probe.host.requests.size(), 1u);
    const semhost::Request& request = probe.host.requests[0];
    EXPECT_EQ(request.binding, probe.binding);
    EXPECT_EQ(request.code, 41);
    EXPECT_EQ(request.index, -2);
    EXPECT_EQ(request.value, 3);
    EXPECT_EQ(request.pointer, -4);
    EXPECT_EQ(request.floatValue, 5.5f);
}

TEST(CallHost, WithoutCallbackAnswersZero) {
    ModuleBase module(nullptr, 0);
    for (int32_t code :
         std::vector<int32_t>{requestGetClock, requestSendMidi, requestGetPinCount, requestGetPinHostValue, 99})
        EXPECT_EQ(module.callHost(code, 1, 2, 3, 4.0f), 0) << "code " << code;
    // The clock is itself a host request, so without a callback it falls back to the same 0
    // instead of failing.
    EXPECT_EQ(module.getClock(), 0u);
}

TEST(SetProcessRoutine, ReplacesTheEntryAndTellsTheHostOnce) {
    ProbeFixture probe;
    const ProcessingEntry empty = probe.binding->processingEntry;
    const ProcessRoutine initial = probe.module->currentProcessRoutine();
    // Offering the routine already in place must be dropped before the record or the host is
    // touched; the two checks below cover both halves.
    probe.module->setProcessRoutine(initial);
    EXPECT_TRUE(probe.host.requests.empty()) << "the installed routine again changes nothing";
    EXPECT_EQ(probe.binding->processingEntry, empty);

    const ProcessRoutine routine = ProcessRoutine::of<&ProbeModule::routine>();
    ProcessingEntry seenAtRequest = nullptr;
    // The script runs while the request is being made, so it captures what the host would read
    // from the record at that moment. If the record were written only after the request, it would
    // capture the old entry.
    probe.host.script = [&](const semhost::Request& request) {
        seenAtRequest = request.binding->processingEntry;
        return 0;
    };
    probe.module->setProcessRoutine(routine);
    // This second call finds the routine already installed, so the request count below stays at
    // one.
    probe.module->setProcessRoutine(routine);
    ASSERT_EQ(probe.host.requests.size(), 1u);
    const semhost::Request& request = probe.host.requests[0];
    EXPECT_EQ(request.code, requestProcessRoutineChanged);
    EXPECT_TRUE(carriesOnlyItsCode(request));
    EXPECT_EQ(seenAtRequest, routine.entry) << "the record holds the new entry when the host hears of it";
    EXPECT_NE(routine.entry, empty);

    // Processing goes through the entry in the record. The single log line shows that installing
    // the routine did not run it and that this call did.
    probe.instance->process();
    EXPECT_EQ(probe.log, (Log{"routine"}));
}

// Whether setProcessRoutine tells the host decides by the sameness rule: both
// empty, or the same entry with the same adjustment.
TEST(SetProcessRoutine, TellsTheHostOnlyOfARoutineThatIsNotTheSame) {
    const ProcessRoutine routine = ProcessRoutine::of<&ProbeModule::routine>();
    const struct {
        const char* name;
        // The first is put in place before the measurement, the second is the one whose request is
        // counted. A reference without an entry is empty whatever its adjustment, so {nullptr, 8}
        // equals the default one, while the same entry with adjustment 4 counts as a different
        // routine.
        ProcessRoutine installed, offered;
        bool told;
    } rows[] = {
        {"two empty references", ProcessRoutine{}, ProcessRoutine{nullptr, 8}, false},
        {"the same member routine twice", routine, ProcessRoutine::of<&ProbeModule::routine>(), false},
        {"the same entry, another adjustment", routine, ProcessRoutine{routine.entry, 4}, true},
        {"empty after a routine", routine, ProcessRoutine{}, true},
    };
    for (const auto& row : rows) {
        ProbeFixture probe;
        probe.module->setProcessRoutine(row.installed);
        // Installing the first routine can itself send a request, so the record of requests is
        // emptied here to leave only what the offered routine causes.
        probe.host.clear();
        probe.module->setProcessRoutine(row.offered);
        EXPECT_EQ(probe.host.codes(),
                  row.told ? std::vector<int32_t>{requestProcessRoutineChanged} : std::vector<int32_t>{})
            << row.name;
    }
}

}  // namespace
