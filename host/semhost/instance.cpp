#include "host/semhost/instance.h"

#include "host/semhost/failure.h"

namespace semhost {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

Instance::Instance(const ModuleLibrary& library, HostSide& host) {
    const MakeModuleFunction make = library.makeModule();
    if (!make) throw Failure(library.path() + ": no export makeModule");
    binding_ = make(0, moduleKindInstance, &Instance::callback, reinterpret_cast<intptr_t>(&host));
    if (!binding_) throw Failure(library.path() + ": makeModule(0, 1) refused to create an instance");
    if (binding_->magic != moduleBindingMagic || !binding_->dispatcherEntry || !binding_->eventEntry) {
        // Without a usable dispatcher there is no way to close it; leaking the
        // instance beats calling through garbage.
        binding_ = nullptr;
        throw Failure(library.path() + ": makeModule returned a record that is not a module binding");
    }
}

Instance::~Instance() { close(); }

int32_t Instance::callback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value, intptr_t pointer,
                           float) {
    // The module hands back the hostHandle it was made with; it never reads it.
    return reinterpret_cast<HostSide*>(binding->hostHandle)->answer(code, index, value, pointer);
}

int32_t Instance::dispatch(int32_t code, int32_t index, int32_t value, intptr_t pointer, float floatValue) {
    return binding_->dispatcherEntry(binding_, code, index, value, pointer, floatValue);
}

void Instance::send(const ModuleEvent& event) { binding_->eventEntry(binding_->moduleObject, &event); }

void Instance::process() {
    if (const ProcessingEntry entry = binding_->processingEntry) entry(binding_->moduleObject);
}

int32_t Instance::close() {
    if (!binding_) return 0;
    const int32_t answer = dispatch(dispatchClose);
    binding_ = nullptr;  // dead from here on
    return answer;
}

}  // namespace semhost
