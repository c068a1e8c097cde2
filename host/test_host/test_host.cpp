/*
 * Drives one module instance for a unit test, by way of semhost's Instance and RecordingHost,
 * which sit in the hidden State. The constructors only obtain makeModule; open() creates the
 * instance and close() destroys it, after which open() can create another. Calls that need the
 * instance check for it first, and without one they do nothing or answer 0, false, null or empty.
 * The module's requests gather in the recording host, and calls(), sent() and the other readers
 * return copies of them.
 */
#include "host/test_host/test_host.h"

#include <cstring>

#include "host/binding/binding.h"
#include "host/binding/module_loader.h"

namespace tavrel {

struct TestHost::State {
    std::unique_ptr<semhost::Library> library;  // declared first: it outlives the instance
    MakeModuleFunction makeModule = nullptr;
    // Declared before the instance, so it is destroyed after the instance that was made with it.
    semhost::RecordingHost host;
    std::unique_ptr<semhost::Instance> instance;
    bool open = false;
    std::string error;
};

TestHost::TestHost(const std::string& libraryPath) : state_(std::make_unique<State>()) {
    std::string reason;
    state_->library = semhost::Library::load(libraryPath, reason);
    if (!state_->library) {
        state_->error = libraryPath + ": " + reason;
    } else if (!(state_->makeModule = state_->library->makeModule())) {
        state_->error = libraryPath + ": the library does not export makeModule";
    }
    state_->host.pinHostValue = [](int32_t) { return 0; };
}

TestHost::TestHost(MakeModuleFunction makeModule) : state_(std::make_unique<State>()) {
    state_->makeModule = makeModule;
    if (!makeModule) state_->error = "no makeModule";
    state_->host.pinHostValue = [](int32_t) { return 0; };
}

// The body runs before state_ is destroyed, so a library loaded by path is still in memory while
// the module closes.
TestHost::~TestHost() { close(); }

const std::string& TestHost::error() const { return state_->error; }

void TestHost::setClock(uint32_t next, uint32_t step) {
    state_->host.clock = next;
    state_->host.clockStep = step;
}

void TestHost::setHostValues(std::function<int32_t(int32_t pin)> valueOf) {
    // Calling an empty std::function throws, so an empty one is replaced by the default answer of
    // 0.
    if (!valueOf) valueOf = [](int32_t) { return 0; };
    state_->host.pinHostValue = std::move(valueOf);
}

bool TestHost::open(int32_t pinCount) {
    if (!state_->makeModule) return false;
    if (!state_->instance) {
        state_->instance = semhost::Instance::make(state_->makeModule, state_->host);
        if (!state_->instance) {
            state_->error = "makeModule(0, 1) answered null";
            return false;
        }
        // A new instance's record is checked before anything is sent to it. One with a problem is
        // abandoned rather than closed, and dropped, so that a later open() calls makeModule
        // afresh.
        const std::string problem = state_->instance->recordProblem();
        if (!problem.empty()) {
            state_->instance->abandon();
            state_->instance.reset();
            state_->error = problem;
            return false;
        }
    }
    // Set before the instance opens, because the module asks for the pin count during that call.
    state_->host.pinCount = pinCount;
    state_->instance->open();
    state_->open = true;
    return true;
}

bool TestHost::isOpen() const { return state_->instance && state_->open; }

bool TestHost::describePin(int32_t index, PinProperties& record) {
    // Cleared even when there is no instance, so the caller never reads leftovers of an earlier
    // description.
    std::memset(&record, 0, sizeof record);
    return state_->instance && state_->instance->describePin(index, record) != 0;
}

std::vector<PinProperties> TestHost::describePins() {
    if (!state_->instance) return {};
    return state_->instance->describePins();
}

void TestHost::midi(uint32_t clock, uint32_t word, int32_t secondValue) {
    if (state_->instance) state_->instance->deliverMidi(clock, word, secondValue);
}

// The pin is described anew on each call, which yields the current address and type of its
// variable. The value is written before the status event goes out, so the module finds the new
// setting when it reacts.
bool TestHost::set(int32_t pin, int32_t value) {
    PinProperties record;
    if (!describePin(pin, record) || !record.variable) return false;
    switch (static_cast<uint32_t>(record.dataType)) {
    case pinDataEnumValue: {
        // Only the low 16 bits are kept: -1 stays -1, but 70000 is stored as 4464. Copying just
        // two bytes leaves whatever lies beside the variable untouched.
        const int16_t narrow = static_cast<int16_t>(value);
        std::memcpy(record.variable, &narrow, sizeof narrow);
        break;
    }
    case pinDataByteValue: {
        // Only the low 8 bits are kept, so 300 is stored as 44.
        const uint8_t narrow = static_cast<uint8_t>(value);
        std::memcpy(record.variable, &narrow, sizeof narrow);
        break;
    }
    case pinDataIntValue:
    case pinDataHostValue: std::memcpy(record.variable, &value, sizeof value); break;
    default: return false;
    }
    pinStatus(pin);
    return true;
}

void TestHost::pinStatus(int32_t pin, int32_t status) {
    if (state_->instance) state_->instance->deliverPinStatus(pin, status);
}

void TestHost::process() {
    if (state_->instance) state_->instance->process();
}

void TestHost::setSampleRate(float rate) { dispatch(dispatchSetSampleRate, 0, 0, 0, rate); }

void TestHost::setBlockSize(int32_t frames) { dispatch(dispatchSetBlockSize, 0, frames); }

int32_t TestHost::dispatch(int32_t code, int32_t index, int32_t value, intptr_t pointer, float floatValue) {
    if (!state_->instance) return 0;
    // Closing goes through close(), so that the instance is dropped as well as told. The answer is
    // then a fixed 1, not the module's own.
    if (static_cast<uint32_t>(code) == dispatchClose) {
        close();
        return 1;
    }
    const int32_t answer = state_->instance->dispatch(code, index, value, pointer, floatValue);
    if (static_cast<uint32_t>(code) == dispatchOpen) state_->open = true;
    return answer;
}

// A second call finds no instance and returns, so a test may close before the destructor does. The
// recorded requests and makeModule stay, for reading afterwards or opening again.
void TestHost::close() {
    if (!state_->instance) return;
    state_->instance->close();
    state_->instance.reset();
    state_->open = false;
}

ModuleBinding* TestHost::binding() const { return state_->instance ? state_->instance->binding() : nullptr; }

void* TestHost::moduleObject() const {
    ModuleBinding* const record = binding();
    return record ? record->moduleObject : nullptr;
}

std::vector<HostCall> TestHost::calls() const {
    std::vector<HostCall> result;
    result.reserve(state_->host.requests.size());
    for (const semhost::Request& request : state_->host.requests)
        result.push_back({request.code, request.index, request.value, request.pointer, request.floatValue});
    return result;
}

std::vector<int32_t> TestHost::codes() const { return state_->host.codes(); }

std::vector<SentMessage> TestHost::sent() const {
    std::vector<SentMessage> result;
    for (const semhost::SentMidi& message : state_->host.sent())
        result.push_back({message.pin, message.clock, message.word});
    return result;
}

std::vector<uint32_t> TestHost::clocksGiven() const { return state_->host.clocksGiven; }

void TestHost::clear() { state_->host.clear(); }

}  // namespace tavrel
