// The two exports and the binding record as a host first sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "framework/module_abi.h"
#include "tests/recording_host.h"

namespace {

ModuleProperties filledProperties() {
    ModuleProperties properties;
    std::memset(&properties, 0xA5, sizeof properties);
    return properties;
}

TEST(GetModuleProperties, IndexZeroWritesIdentityAndVersionOnly) {
    ModuleProperties properties = filledProperties();
    ASSERT_EQ(getModuleProperties(0, &properties), 1);
    EXPECT_STREQ(properties.name, "Tavrel");
    EXPECT_STREQ(properties.identifier, "ORVEK Tavrel");
    EXPECT_STREQ(properties.aboutText, "by Halvarn");
    EXPECT_EQ(properties.interfaceVersion, 2070);
    const ModuleProperties untouched = filledProperties();
    EXPECT_EQ(properties.hostWord12, untouched.hostWord12);
    EXPECT_EQ(properties.hostWord16, untouched.hostWord16);

    ModuleProperties again = filledProperties();
    ASSERT_EQ(getModuleProperties(0, &again), 1);
    EXPECT_EQ(again.name, properties.name);
    EXPECT_EQ(again.identifier, properties.identifier);
    EXPECT_EQ(again.aboutText, properties.aboutText);
}

TEST(GetModuleProperties, OtherIndexesWriteOnlyTheVersion) {
    for (int32_t index : {1, 2, -1, 0x7FFFFFFF, INT32_MIN}) {
        ModuleProperties properties = filledProperties();
        const ModuleProperties before = properties;
        EXPECT_EQ(getModuleProperties(index, &properties), 0) << "index " << index;
        EXPECT_EQ(properties.interfaceVersion, 2070) << "index " << index;
        EXPECT_EQ(std::memcmp(&properties, &before, offsetof(ModuleProperties, interfaceVersion)), 0)
            << "index " << index;
    }
}

TEST(MakeModule, RefusesEveryOtherIndexAndKind) {
    RecordingHost host;
    const struct { int32_t index, kind; } refused[] = {{1, 1}, {-1, 1}, {0, 0}, {0, 2}, {0, -1}, {1, 0}};
    for (const auto& row : refused) {
        EXPECT_EQ(makeModule(row.index, row.kind, &RecordingHost::callback, host.handle()), nullptr)
            << "index " << row.index << " kind " << row.kind;
    }
    EXPECT_TRUE(host.requests.empty());
}

TEST(MakeModule, FillsTheBindingRecordAndAsksNothing) {
    RecordingHost host;
    ModuleBinding* binding = host.make();
    ASSERT_NE(binding, nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(binding);
    EXPECT_EQ(std::memcmp(bytes, "LPES", 4), 0);
    EXPECT_EQ(binding->magic, 0x5345504C);
    EXPECT_EQ(binding->version, 1);
    EXPECT_EQ(binding->hostHandle, host.handle());
    EXPECT_NE(binding->moduleObject, nullptr);
    EXPECT_NE(static_cast<void*>(binding), binding->moduleObject) << "the record is not the object";
    EXPECT_EQ(binding->reserved16, 0);
    for (int32_t word : binding->reserved32) EXPECT_EQ(word, 0);
    EXPECT_NE(binding->dispatcherEntry, nullptr);
    EXPECT_NE(binding->processingEntry, nullptr);
    EXPECT_NE(binding->eventEntry, nullptr);
    EXPECT_TRUE(host.requests.empty());

    // The empty routine runs before open and asks nothing.
    process(binding);
    EXPECT_TRUE(host.requests.empty());
    EXPECT_EQ(dispatchTo(binding, dispatchClose), 1);
}

TEST(MakeModule, EveryInstanceIsSeparate) {
    RecordingHost host;
    std::set<ModuleBinding*> bindings;
    std::set<void*> objects;
    for (int i = 0; i < 8; ++i) {
        ModuleBinding* binding = host.make();
        ASSERT_NE(binding, nullptr);
        bindings.insert(binding);
        objects.insert(binding->moduleObject);
    }
    EXPECT_EQ(bindings.size(), 8u);
    EXPECT_EQ(objects.size(), 8u);
    for (ModuleBinding* binding : bindings) EXPECT_EQ(dispatchTo(binding, dispatchClose), 1);
}

TEST(MakeModule, WithoutCallbackEveryRequestAnswersZero) {
    ModuleBinding* binding = makeModule(0, 1, nullptr, 77);
    ASSERT_NE(binding, nullptr);
    EXPECT_EQ(binding->hostHandle, 77);
    // Open sees a pin count of 0, so nothing can be sent; nothing may crash.
    dispatchTo(binding, dispatchOpen);
    process(binding);
    sendMidiEvent(binding, 5, programChange(0, 3));
    sendPinStatus(binding, 2);
    EXPECT_EQ(dispatchTo(binding, dispatchClose), 1);
}

}  // namespace
