/*
 * Unloads a library with the crash report already told what is under way, so a fault that ends the
 * process and one the loader hid are both named.
 */
#include "host/semhost/validate/instruments/loader_faults.h"

#include "host/semhost/validate/instruments/crash_report.h"
#include "host/semhost/validate/instruments/image_state.h"

namespace semhost::validate {

std::string unloadWatched(std::unique_ptr<Library>& library) {
    forgetImage();
    setCrashCall("unloading the library");
    const std::string fault = loader_faults::unloadHidingFaults(library);
    if (!fault.empty()) return "unloading the library faulted, which the loader hid: " + fault;
    setCrashCall(nullptr);
    return "";
}

}  // namespace semhost::validate
