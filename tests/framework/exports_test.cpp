// The two exports and the binding record as a host first sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "framework/midi_word.h"
#include "framework/module_abi.h"
#include "host/binding/binding.h"

namespace {

// Every byte gets a known nonzero value, so a field still holding the pattern was not written, and
// a field that was merely zeroed is also noticed.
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
    // A second filled record serves as the expected value for the two host words, which the export
    // must leave alone.
    const ModuleProperties untouched = filledProperties();
    EXPECT_EQ(properties.hostWord12, untouched.hostWord12);
    EXPECT_EQ(properties.hostWord16, untouched.hostWord16);

    ModuleProperties again = filledProperties();
    ASSERT_EQ(getModuleProperties(0, &again), 1);
    // These compare addresses, not characters: both calls must hand out the same strings rather
    // than a new copy for each call.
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
        // The comparison covers the bytes in front of the version field. A refused index may
        // therefore set the version, which a host can read in any case, but may not put a name or
        // other identity in the record.
        EXPECT_EQ(std::memcmp(&properties, &before, offsetof(ModuleProperties, interfaceVersion)), 0)
            << "index " << index;
    }
}

TEST(MakeModule, RefusesEveryOtherIndexAndKind) {
    semhost::RecordingHost host;
    // Only index 0 with kind 1 is accepted. The rows break the index alone, the kind alone and
    // both together, so neither check can stand in for the other.
    const struct { int32_t index, kind; } refused[] = {{1, 1}, {-1, 1}, {0, 0}, {0, 2}, {0, -1}, {1, 0}};
    for (const auto& row : refused) {
        EXPECT_EQ(semhost::Instance::make(makeModule, host, row.index, row.kind), nullptr)
            << "index " << row.index << " kind " << row.kind;
    }
    // A refusal comes before any use of the callback, so the host hears nothing of it.
    EXPECT_TRUE(host.requests.empty());
}

TEST(MakeModule, FillsTheBindingRecordAndAsksNothing) {
    semhost::RecordingHost host;
    const auto instance = semhost::Instance::make(makeModule, host);
    ASSERT_NE(instance, nullptr);
    const ModuleBinding* binding = instance->binding();
    const auto* bytes = reinterpret_cast<const unsigned char*>(binding);
    // The two checks describe the same four bytes: 0x5345504C stored low byte first is 4C 50 45
    // 53, which reads as LPES.
    EXPECT_EQ(std::memcmp(bytes, "LPES", 4), 0);
    EXPECT_EQ(binding->magic, 0x5345504C);
    EXPECT_EQ(binding->version, 1);
    EXPECT_EQ(binding->hostHandle, instance->hostHandle());
    EXPECT_NE(binding->moduleObject, nullptr);
    EXPECT_NE(static_cast<const void*>(binding), binding->moduleObject) << "the record is not the object";
    EXPECT_EQ(binding->reserved16, 0);
    for (int32_t word : binding->reserved32) EXPECT_EQ(word, 0);
    EXPECT_NE(binding->dispatcherEntry, nullptr);
    // This entry is filled before any routine has been installed, so the host can call it straight
    // after creation.
    EXPECT_NE(binding->processingEntry, nullptr);
    EXPECT_NE(binding->eventEntry, nullptr);
    EXPECT_TRUE(host.requests.empty());

    // The empty routine runs before open and asks nothing.
    instance->process();
    EXPECT_TRUE(host.requests.empty());
    EXPECT_EQ(instance->close(), 1);
}

TEST(MakeModule, EveryInstanceIsSeparate) {
    semhost::RecordingHost host;
    // The instances are all kept alive until the addresses have been counted. If one were closed
    // earlier, its memory could be used again and two separate instances could show the same
    // address.
    std::vector<std::unique_ptr<semhost::Instance>> instances;
    std::set<ModuleBinding*> bindings;
    std::set<void*> objects;
    for (int i = 0; i < 8; ++i) {
        instances.push_back(semhost::Instance::make(makeModule, host));
        ASSERT_NE(instances.back(), nullptr);
        bindings.insert(instances.back()->binding());
        objects.insert(instances.back()->binding()->moduleObject);
    }
    // A set drops duplicates, so it reaches eight only if no two instances share an address.
    EXPECT_EQ(bindings.size(), 8u);
    EXPECT_EQ(objects.size(), 8u);
    for (const auto& instance : instances) EXPECT_EQ(instance->close(), 1);
}

TEST(MakeModule, WithoutCallbackEveryRequestAnswersZero) {
    semhost::Host none;
    const auto instance =
        semhost::Instance::create(none, [](HostCallback, intptr_t) { return makeModule(0, 1, nullptr, 77); });
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->binding()->hostHandle, 77);
    // Open sees a pin count of 0, so nothing can be sent; nothing may crash.
    instance->open();
    instance->process();
    instance->deliverMidi(5, midi::programChange(0, 3));
    instance->deliverPinStatus(2);
    EXPECT_EQ(instance->close(), 1);
}

}  // namespace
