#include "host/semhost/validate/instruments/loader_faults.h"

namespace semhost::validate {

// A fault while a library loads or unloads is a crash already.
LoadFaultsCrash::LoadFaultsCrash() = default;
LoadFaultsCrash::~LoadFaultsCrash() = default;

std::string loader_faults::unloadHidingFaults(std::unique_ptr<Library>& library) {
    library.reset();
    return "";
}

}  // namespace semhost::validate
