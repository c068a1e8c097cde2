// Building the pin table at open: descriptions, the host's count, own storage
// by data type, added pins, and release.
#include <gtest/gtest.h>

#include <vector>

#include "tests/framework/probe_module.h"

namespace {

using Fetches = std::vector<int32_t>;

// One combination of descriptions and host count. The fetched list holds the description indexes
// asked for during open, in order, and its last entry is the repeated look at the last pin that
// was set up.
struct TableCase {
    const char* name;
    int32_t descriptions;  // pinDataMidi pins with no variable
    int32_t count;
    Fetches fetched;
    int32_t setUp;
};

// Open asks for a description before it checks the count. With count 3 it sets up 0, 1 and 2,
// still fetches 3, stops there and fetches 2 again. With count 7 the fetch of 5 is refused and 4
// is fetched again. When nothing was set up, the last index is -1, which is why the list is {0,
// -1}.
TEST(PinTable, DescriptionsAndCountDecideWhatIsFetchedAndSetUp) {
    const TableCase cases[] = {
        {"count equals descriptions", 5, 5, {0, 1, 2, 3, 4, 5, 4}, 5},
        {"count below descriptions", 5, 3, {0, 1, 2, 3, 2}, 3},
        {"count above descriptions", 5, 7, {0, 1, 2, 3, 4, 5, 4}, 5},
        {"count zero", 5, 0, {0, -1}, 0},
        {"negative count", 5, -3, {0, -1}, 0},
        {"no description", 0, 4, {0, -1}, 0},
    };
    for (const auto& c : cases) {
        ProbeFixture probe;
        probe.module->descriptions.assign(static_cast<size_t>(c.descriptions), {pinDataMidi, nullptr, 0});
        probe.host.pinCount = c.count;
        probe.instance->open();
        EXPECT_EQ(probe.module->fetched, c.fetched) << c.name;
        // The count is asked for once, and MIDI pins cause no further request.
        EXPECT_EQ(probe.host.codes(), std::vector<int32_t>{requestGetPinCount}) << c.name;
        const PinTable& table = probe.module->pins();
        EXPECT_TRUE(table.exists()) << c.name;
        // The table has one slot for each pin the host counts, described or not, and a negative
        // count is taken as 0.
        EXPECT_EQ(table.count(), c.count > 0 ? c.count : 0) << c.name;
        for (int32_t i = 0; i < table.count(); ++i) {
            Pin* pin = probe.module->pinAt(i);
            // With count 7 and five descriptions, slots 5 and 6 exist but were never set up, and
            // looking them up gives null rather than a blank pin.
            if (i < c.setUp) {
                ASSERT_NE(pin, nullptr) << c.name << " pin " << i;
                EXPECT_EQ(pin->index(), i) << c.name;
                EXPECT_EQ(pin->module(), probe.module) << c.name;
                EXPECT_EQ(pin->status(), 0) << c.name;
                EXPECT_EQ(pin->dataType(), static_cast<uint32_t>(pinDataMidi)) << c.name;
                EXPECT_EQ(pin->variable(), nullptr) << c.name << ": a midi pin has no value of its own";
            } else {
                EXPECT_EQ(pin, nullptr) << c.name << " pin " << i << " was never set up";
            }
        }
    }
}

TEST(PinTable, OwnStorageByDataType) {
    const struct {
        int32_t dataType;
        bool hasStorage;
    } rows[] = {{pinDataEnumValue, true},
                {1, false},
                {pinDataMidi, false},
                {3, false},
                {pinDataByteValue, true},
                {pinDataHostValue, true},
                {pinDataIntValue, true},
                {7, false},
                {-1, false}};
    for (const auto& row : rows) {
        ProbeFixture probe;
        probe.module->descriptions = {{row.dataType, nullptr, 0}};
        probe.host.pinCount = 1;
        // This is 0xDEADBEEF as a signed number. It lets storage filled from the host be told
        // apart from storage that merely starts at 0.
        probe.host.pinHostValue = [](int32_t) { return -559038737; };
        probe.instance->open();
        Pin* pin = probe.module->pinAt(0);
        // A type without storage, even an unknown one such as 7 or -1, still gives a set-up pin;
        // only its variable is null.
        ASSERT_NE(pin, nullptr) << "type " << row.dataType;
        if (!row.hasStorage) {
            EXPECT_EQ(pin->variable(), nullptr) << "type " << row.dataType;
            continue;
        }
        ASSERT_NE(pin->variable(), nullptr) << "type " << row.dataType;
        const uint32_t expected = row.dataType == pinDataHostValue ? 0xDEADBEEFu : 0u;
        EXPECT_EQ(*static_cast<uint32_t*>(pin->variable()), expected) << "type " << row.dataType;
        const size_t hostValueRequests = row.dataType == pinDataHostValue ? 1 : 0;
        // One request is for the pin count. A second, for the starting value, is made only for the
        // host value type.
        EXPECT_EQ(probe.host.requests.size(), 1 + hostValueRequests) << "type " << row.dataType;
    }
}

TEST(PinTable, ModuleVariableWinsOverOwnStorage) {
    ProbeFixture probe;
    int32_t variable = 42;
    probe.module->descriptions = {{pinDataHostValue, &variable, 0}};
    probe.host.pinCount = 1;
    probe.instance->open();
    Pin* pin = probe.module->pinAt(0);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->variable(), &variable);
    // The pin's own storage stays unused at 0, because reads and writes go to the module's
    // variable.
    EXPECT_EQ(pin->storage(), 0u);
    EXPECT_EQ(probe.host.codes(), std::vector<int32_t>{requestGetPinCount}) << "no host value for a module variable";
}

TEST(PinTable, AutoDuplicateAddsHostValuePinsInOrder) {
    ProbeFixture probe;
    probe.module->descriptions = {
        {pinDataMidi, nullptr, 0}, {pinDataMidi, nullptr, 0}, {pinDataHostValue, nullptr, pinFlagAutoDuplicate}};
    probe.host.pinCount = 8;
    probe.host.pinHostValue = [](int32_t index) { return 500 + index; };
    probe.instance->open();
    // Index 3 is refused, then 2 is fetched again and carries the flag, so pins 3 to 7 are added
    // as copies of it. Indexes 4 to 7 are missing from the list because added pins are not
    // described.
    EXPECT_EQ(probe.module->fetched, (Fetches{0, 1, 2, 3, 2}));
    std::vector<int32_t> hostValueIndexes;
    for (const auto& request : probe.host.requests)
        if (request.code == requestGetPinHostValue) hostValueIndexes.push_back(request.index);
    EXPECT_EQ(probe.host.requests.front().code, requestGetPinCount);
    // Each added pin asks for the value of its own index instead of copying that of pin 2, so pin
    // 5, for example, starts at 505.
    EXPECT_EQ(hostValueIndexes, (std::vector<int32_t>{2, 3, 4, 5, 6, 7}));
    for (int32_t i = 2; i < 8; ++i) {
        Pin* pin = probe.module->pinAt(i);
        ASSERT_NE(pin, nullptr) << "pin " << i;
        EXPECT_EQ(pin->dataType(), static_cast<uint32_t>(pinDataHostValue));
        EXPECT_EQ(*static_cast<int32_t*>(pin->variable()), 500 + i) << "pin " << i;
    }
}

TEST(PinTable, AutoDuplicatePinsGetTheirOwnStorageNotTheModuleVariable) {
    ProbeFixture probe;
    int16_t variable = 7;
    probe.module->descriptions = {{pinDataMidi, nullptr, 0}, {pinDataEnumValue, &variable, pinFlagAutoDuplicate}};
    probe.host.pinCount = 4;
    probe.instance->open();
    EXPECT_EQ(probe.module->pinAt(1)->variable(), &variable);
    EXPECT_EQ(probe.module->pinAt(1)->storage(), 0u);
    // The added pins take over the data type but not the variable. Sharing it would make pins 1, 2
    // and 3 overwrite one another, so each starts with its own storage at 0.
    for (int32_t i = 2; i < 4; ++i) {
        Pin* pin = probe.module->pinAt(i);
        ASSERT_NE(pin, nullptr);
        EXPECT_NE(pin->variable(), &variable);
        EXPECT_EQ(*static_cast<int16_t*>(pin->variable()), 0);
        EXPECT_EQ(pin->dataType(), static_cast<uint32_t>(pinDataEnumValue));
    }
}

TEST(PinTable, AutoDuplicateCountsOnlyOnTheLastSetUpDescription) {
    const struct {
        const char* name;
        int32_t count;
        int32_t setUp;
    } rows[] = {
        // The flag sits on description 0; the last set up is 1.
        {"flag not on the last", 4, 2},
        // The count cuts the pins at description 0, which carries the flag.
        {"count ends on the flagged one", 1, 1},
    };
    for (const auto& row : rows) {
        ProbeFixture probe;
        probe.module->descriptions = {{pinDataIntValue, nullptr, pinFlagAutoDuplicate}, {pinDataMidi, nullptr, 0}};
        probe.host.pinCount = row.count;
        probe.instance->open();
        int32_t setUp = 0;
        // Adds one for each pin that is not null. With count 4, pins 0 and 1 are set up and 2 and
        // 3 stay null, as description 1 has no flag. With count 1, pin 0 does carry the flag, but
        // no slot is left to fill.
        for (int32_t i = 0; i < row.count; ++i) setUp += probe.module->pinAt(i) != nullptr;
        EXPECT_EQ(setUp, row.setUp) << row.name;
    }
}

TEST(PinTable, ASecondOpenReplacesTheTable) {
    ProbeFixture probe;
    probe.module->descriptions.assign(3, {pinDataIntValue, nullptr, 0});
    probe.host.pinCount = 3;
    probe.instance->open();
    *static_cast<int32_t*>(probe.module->pinAt(2)->variable()) = 9;
    probe.host.pinCount = 2;
    // The host is asked for the count again and all pins are built anew, so the pins are looked up
    // afresh below rather than kept from before.
    probe.instance->open();
    EXPECT_EQ(probe.module->pins().count(), 2);
    EXPECT_EQ(probe.module->pinAt(2), nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(probe.module->pinAt(1)->variable()), 0);
}

TEST(PinTable, PinAtOutsideTheTableOrBeforeOpenIsNull) {
    ProbeFixture probe;
    // Before open there is no table at all, which differs from a table with a count of 0, and
    // looking up a pin must cope with both.
    EXPECT_FALSE(probe.module->pins().exists());
    EXPECT_EQ(probe.module->pinAt(0), nullptr);
    probe.module->descriptions.assign(2, {pinDataMidi, nullptr, 0});
    probe.host.pinCount = 2;
    probe.instance->open();
    for (int32_t index : {-1, 2, 1000, INT32_MIN}) EXPECT_EQ(probe.module->pinAt(index), nullptr) << index;
}

TEST(PinTable, EachPinOwnsItsStorageUntilRelease) {
    PinTable table;
    // This only makes the slots; each pin becomes usable through its own init below, where a null
    // variable gives it storage of its own.
    table.rebuild(4);
    ASSERT_TRUE(table.exists());
    ModuleBase owner(nullptr, 0);  // asks the host nothing here
    for (int32_t i = 0; i < 4; ++i) table[i].init(owner, i, pinDataIntValue, nullptr);
    // Each pin's storage is its own: writing one leaves the others.
    *static_cast<int32_t*>(table[1].variable()) = 5;
    EXPECT_EQ(table[0].storage(), 0u);
    // The value was written through the variable pointer and is read back through the storage, so
    // for such a pin both are the same memory.
    EXPECT_EQ(table[1].storage(), 5u);
    // Releasing returns the table to the state it had before it was built, so a lookup afterwards
    // gives null and does not reach freed pins.
    table.release();
    EXPECT_FALSE(table.exists());
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(table.find(0), nullptr);
}

}  // namespace
