// A final module class may bind its entries directly, past the virtual
// dispatch and handleEvent: the host must see no difference. And a class that
// overrides either entry point is still reached through its override.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/framework/probe_module.h"

namespace {

using Log = std::vector<std::string>;

class DirectProbe final : public ProbeModule {
public:
    DirectProbe(HostCallback callback, intptr_t hostHandle, Log& log) : ProbeModule(callback, hostHandle, log) {
        bindEntriesDirectly<DirectProbe>();
    }
};

// Overrides both entry points, and is itself overridden: the virtual entries
// must reach the most derived handlers.
class OverridingProbe : public ProbeModule {
public:
    using ProbeModule::ProbeModule;
    void handleEvent(const ModuleEvent* event) override {
        log.push_back("handleEvent " + std::to_string(event->type));
        ProbeModule::handleEvent(event);
    }
    int32_t dispatch(int32_t code, int32_t index, int32_t value, intptr_t pointer, float floatValue) override {
        log.push_back("dispatch " + std::to_string(code));
        return ProbeModule::dispatch(code, index, value, pointer, floatValue);
    }
};

class MoreDerivedProbe final : public OverridingProbe {
public:
    using OverridingProbe::OverridingProbe;
    void onMidiData(uint32_t clock, uint32_t message, uint16_t secondValue) override {
        log.push_back("more derived onMidiData");
        OverridingProbe::onMidiData(clock, message, secondValue);
    }
};

// Everything a host can do to an instance, through its record only; what the
// module logged, what it asked and what it answered.
struct Trace {
    Log log;
    std::vector<int32_t> fetched;
    std::vector<std::string> requests;
    std::vector<int32_t> answers;
};

// The module made through the binding, as a host makes it.
template <class Module>
std::unique_ptr<semhost::Instance> makeProbe(semhost::Host& host, Log& log, Module*& module) {
    return semhost::Instance::create(host, [&](HostCallback callback, intptr_t hostHandle) {
        module = new Module(callback, hostHandle, log);
        return module->bindingRecord();
    });
}

template <class Module>
Trace driveWholeLife() {
    Trace trace;
    semhost::RecordingHost host;
    host.pinCount = 5;
    Module* module = nullptr;
    const std::unique_ptr<semhost::Instance> instance = makeProbe(host, trace.log, module);
    int32_t own = 0;
    // Two MIDI pins, a setting of the module's, a host value, an added one.
    module->descriptions = {{pinDataMidi, nullptr, 0},
                            {pinDataMidi, nullptr, 0},
                            {pinDataIntValue, &own, 0},
                            {pinDataHostValue, nullptr, pinFlagAutoDuplicate}};
    ModuleBinding* binding = instance->binding();
    const ProcessRoutine routine = ProcessRoutine::of<&ProbeModule::routine>();
    PinProperties record{};
    const intptr_t recordAddress = reinterpret_cast<intptr_t>(&record);

    for (int32_t code :
         std::vector<int32_t>{dispatchSetSampleRate, dispatchSetBlockSize, 4, dispatchGetPinProperties, dispatchOpen})
        trace.answers.push_back(instance->dispatch(code, 2, 512, recordAddress, 48000.0f));
    trace.answers.push_back(instance->dispatch(dispatchGetPinProperties, 9, 0, recordAddress));
    trace.answers.push_back(instance->dispatch(dispatchCode8));
    trace.answers.push_back(instance->dispatch(dispatchCode12, 3, 0, 44));
    trace.answers.push_back(instance->dispatch(-1));
    instance->deliverMidi(7, 0x00403C90u, 0x12345);
    instance->deliverPinStatus(2, pinStatusOneOff);
    instance->deliverPinStatus(4, 9);
    instance->deliverPinStatus(5, 9);  // outside the table: nothing
    instance->deliver(ModuleEvent{0, eventRunRoutine, 0, 0, reinterpret_cast<intptr_t>(routine.entry)});
    instance->deliver(ModuleEvent{0, 3, 1, 0, 1});
    instance->process();
    trace.fetched = module->fetched;
    for (int32_t pin = 0; pin < 5; ++pin) trace.log.push_back("status " + std::to_string(module->pinAt(pin)->status()));
    trace.log.push_back("rate " + std::to_string(module->getSampleRate()) + " block " +
                        std::to_string(module->getBlockSize()));
    trace.answers.push_back(instance->close());
    for (const semhost::Request& request : host.requests) {
        EXPECT_EQ(request.binding, binding);
        trace.requests.push_back(std::to_string(request.code) + " " + std::to_string(request.index) + " " +
                                 std::to_string(request.value) + " " + std::to_string(request.pointer) + " " +
                                 std::to_string(request.floatValue));
    }
    return trace;
}

TEST(DirectEntries, AFinalModuleBehavesAsThroughTheVirtualEntries) {
    const Trace virtualEntries = driveWholeLife<ProbeModule>();
    const Trace directEntries = driveWholeLife<DirectProbe>();
    EXPECT_EQ(directEntries.log, virtualEntries.log);
    EXPECT_EQ(directEntries.fetched, virtualEntries.fetched);
    EXPECT_EQ(directEntries.requests, virtualEntries.requests);
    EXPECT_EQ(directEntries.answers, virtualEntries.answers);
    // The script reached everything it aims at, so the comparison means something.
    EXPECT_EQ(virtualEntries.log, (Log{"setSampleRate", "setBlockSize", "open", "onDispatch8", "onDispatch12 3 44",
                                       "onMidiData 7 4209808 9029", "onPinStatusChange 2", "onPinStatusChange 4",
                                       "routine", "status 0", "status 0", "status 0", "status 0", "status 9",
                                       "rate 48000.000000 block 512", "close", "destroyed"}));
    EXPECT_EQ(virtualEntries.answers, (std::vector<int32_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(virtualEntries.requests.size(), 3u) << "the pin count and two host values";
}

TEST(DirectEntries, OverriddenEntryPointsAreStillReached) {
    semhost::RecordingHost host;
    Log log;
    MoreDerivedProbe* module = nullptr;
    const std::unique_ptr<semhost::Instance> instance = makeProbe(host, log, module);
    module->descriptions.assign(2, {pinDataMidi, nullptr, 0});
    host.pinCount = 2;
    instance->open();
    instance->deliverMidi(1, 0x90);
    instance->deliverPinStatus(1);
    EXPECT_EQ(instance->close(), 1);
    EXPECT_EQ(log, (Log{"dispatch 0", "open", "handleEvent 2", "more derived onMidiData", "onMidiData 1 144 0",
                        "handleEvent 0", "onPinStatusChange 1", "dispatch 1", "close", "destroyed"}));
}

}  // namespace
