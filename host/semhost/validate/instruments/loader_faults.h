// Faults that the system's loader would hide: on Windows the loader catches a
// fault in a library's entry routine and answers as if nothing happened (a
// load error, or a quiet unload). Natively such a fault is a crash, which the
// crash report names.
#pragma once

#include <memory>
#include <string>

#include "host/binding/module_loader.h"

namespace semhost::validate {

// Unloads the library under the check's own exception handler, and answers
// the fault it saw, or empty.
std::string unloadWatched(std::unique_ptr<Library>& library);

// While one lives, a fault while a library loads is the crash it is.
class LoadFaultsCrash {
public:
    LoadFaultsCrash();
    ~LoadFaultsCrash();
    LoadFaultsCrash(const LoadFaultsCrash&) = delete;
    LoadFaultsCrash& operator=(const LoadFaultsCrash&) = delete;

private:
    // Windows: the handler that ends the process at a fault.
    [[maybe_unused]] void* handler_ = nullptr;
};

namespace loader_faults {
// Platform: unloads the library and answers the fault the loader hid, as
// "exception 0xC0000005 at broken.dll+0x1F1A, touching 0x0", or empty.
std::string unloadHidingFaults(std::unique_ptr<Library>& library);
}  // namespace loader_faults

}  // namespace semhost::validate
