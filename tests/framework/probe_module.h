// A module that records which virtual operations the framework calls, and
// describes whatever pins a test gives it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/module_base.h"
#include "host/binding/binding.h"

class ProbeModule : public ModuleBase {
public:
    struct Description {
        int32_t dataType;
        void* variable;
        int32_t flags;
    };

    ProbeModule(HostCallback callback, intptr_t hostHandle, std::vector<std::string>& log)
        : ModuleBase(callback, hostHandle), log(log) {}
    ~ProbeModule() override { log.push_back("destroyed"); }

    std::vector<std::string>& log;
    std::vector<Description> descriptions;  // answered for indexes 0 .. size-1
    std::vector<int32_t> fetched;           // every description index asked, in order
    std::vector<int32_t> statusSeen;        // the pin's status during onPinStatusChange
    int32_t overrideStatus = -1;            // when >= 0, stored into the pin during the call

    void onPinStatusChange(Pin& pin) override {
        log.push_back("onPinStatusChange " + std::to_string(pin.index()));
        statusSeen.push_back(pin.status());
        if (overrideStatus >= 0) pin.setStatus(overrideStatus);
    }
    void open() override {
        log.push_back("open");
        ModuleBase::open();
    }
    void close() override { log.push_back("close"); }
    void setSampleRate(float rate) override {
        log.push_back("setSampleRate");
        ModuleBase::setSampleRate(rate);
    }
    void setBlockSize(int32_t size) override {
        log.push_back("setBlockSize");
        ModuleBase::setBlockSize(size);
    }
    bool getPinProperties(int32_t index, PinProperties* record) override {
        fetched.push_back(index);
        if (index < 0 || index >= static_cast<int32_t>(descriptions.size())) return false;
        const Description& description = descriptions[static_cast<size_t>(index)];
        record->dataType = description.dataType;
        record->variable = description.variable;
        record->flags = description.flags;
        return true;
    }
    void onDispatch8() override { log.push_back("onDispatch8"); }
    void onMidiData(uint32_t clock, uint32_t message, uint16_t secondValue) override {
        log.push_back("onMidiData " + std::to_string(clock) + " " + std::to_string(message) + " " +
                      std::to_string(secondValue));
    }
    void onDispatch12(int32_t index, intptr_t pointer) override {
        log.push_back("onDispatch12 " + std::to_string(index) + " " + std::to_string(pointer));
    }
    void routine() { log.push_back("routine"); }
};

// A probe reached only through its binding record, as the host holds it.
struct ProbeFixture {
    semhost::RecordingHost host;
    std::vector<std::string> log;
    ProbeModule* module = nullptr;
    std::unique_ptr<semhost::Instance> instance =
        semhost::Instance::create(host, [this](HostCallback callback, intptr_t hostHandle) {
            module = new ProbeModule(callback, hostHandle, log);
            return module->bindingRecord();
        });
    ModuleBinding* binding = instance->binding();
};

// A plain ModuleBase, with no operation of its own.
inline std::unique_ptr<semhost::Instance> makeBaseModule(semhost::Host& host) {
    return semhost::Instance::create(host, [](HostCallback callback, intptr_t hostHandle) {
        return (new ModuleBase(callback, hostHandle))->bindingRecord();
    });
}
