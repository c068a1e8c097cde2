// A host for a module's own unit tests (CMake: Tavrel::test_host, native).
//
// It holds one instance of a module, made through the library's makeModule,
// and calls it as a host does: open with a pin count, MIDI events, pin
// settings written into the module's variables with the width of their data
// type, processing calls, close. It records every request the module makes
// and answers them from a small script: getPinCount with the pin count,
// getClock with a clock that may advance by a step after each answer,
// getPinHostValue with a function of the pin, everything else with 0.
//
//   tavrel::TestHost host(MODULE_FILE);   // the built module.so
//   ASSERT_EQ(host.error(), "");
//   host.open(3);
//   host.set(2, 9);                        // pin 2 now holds 9; the module is told
//   host.clear();
//   host.midi(100, 0x403C90);              // note on, channel 1
//   EXPECT_EQ(host.sent(), (std::vector<tavrel::SentMessage>{{1, 100, 0x403C90}}));
//
// The names in this header are kept from release to release; the host's
// internals beneath them are not part of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/module_abi.h"

namespace tavrel {

// One request of the module, with its arguments as they came.
struct HostCall {
    int32_t code;  // a HostRequest: requestSendMidi, requestGetClock, ...
    int32_t index;
    int32_t value;
    intptr_t pointer;
    float floatValue;
};

// One requestSendMidi: the message word left on pin at clock.
struct SentMessage {
    int32_t pin;
    uint32_t clock;
    uint32_t message;
    friend bool operator==(const SentMessage& a, const SentMessage& b) {
        return a.pin == b.pin && a.clock == b.clock && a.message == b.message;
    }
    friend bool operator!=(const SentMessage& a, const SentMessage& b) { return !(a == b); }
};

class TestHost {
public:
    // The module library file at path (a TARGET.so of tavrel_add_module),
    // loaded for as long as the host lives. On failure error() says why and
    // every call below does nothing and answers 0, false or empty.
    explicit TestHost(const std::string& libraryPath);
    // A module compiled into the test program itself: pass the framework's
    // makeModule.
    explicit TestHost(MakeModuleFunction makeModule);
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;
    ~TestHost();  // closes the instance, if it is open, then unloads

    // Why the library or the instance is not there; empty when it is.
    const std::string& error() const;

    // The script. The clock given by the next getClock is next; each answer
    // then adds step.
    void setClock(uint32_t next, uint32_t step = 0);
    // getPinHostValue's answer for a pin; by default 0.
    void setHostValues(std::function<int32_t(int32_t pin)> valueOf);

    // Makes the instance (makeModule(0, 1)) unless it exists, and opens it:
    // the module's first request, getPinCount, is answered pinCount.
    bool open(int32_t pinCount);
    bool isOpen() const;

    // The module's description of pin index, into a record cleared first;
    // false when the module has no such pin.
    bool describePin(int32_t index, PinProperties& record);
    // Descriptions 0, 1, ... up to the first the module refuses.
    std::vector<PinProperties> describePins();

    // One MIDI event at clock: word is the message (status in the low byte).
    void midi(uint32_t clock, uint32_t word, int32_t secondValue = 0);
    // Writes value into the variable the module described for pin, with the
    // width of the pin's data type (16 bits for a list, the entry's value;
    // 8 for a byte; 32 for an integer or host value), then sends the pin's
    // status event, as a host does when a setting changes. False when the
    // pin has no variable or no setting type; nothing is sent then.
    bool set(int32_t pin, int32_t value);
    // A status event on pin without a new value.
    void pinStatus(int32_t pin, int32_t status = 0);
    // One call of the processing routine the module has installed now.
    void process();
    void setSampleRate(float rate);
    void setBlockSize(int32_t frames);
    // Any dispatcher code, for what the calls above do not cover.
    int32_t dispatch(int32_t code, int32_t index = 0, int32_t value = 0, intptr_t pointer = 0, float floatValue = 0.0f);
    // dispatchClose: the instance is gone; open() makes a new one.
    void close();

    // The instance's binding record and module object (a ModuleBase* for a
    // framework module); null unless it exists.
    ModuleBinding* binding() const;
    void* moduleObject() const;

    // What the module asked, oldest first, since it was made or since
    // clear().
    std::vector<HostCall> calls() const;
    std::vector<int32_t> codes() const;
    std::vector<SentMessage> sent() const;
    // Every getClock answer, in order.
    std::vector<uint32_t> clocksGiven() const;
    void clear();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavrel
