#include <windows.h>

#include <atomic>
#include <cstdio>

#include "host/semhost/sandbox.h"
#include "host/semhost/validate/instruments/crash_report.h"
#include "host/semhost/validate/instruments/loader_faults.h"

namespace semhost::validate {

namespace {

// An exception code that is a fault of the code that raised it (an access
// violation, a division by zero, ...), not one raised to be caught.
bool isFaultCode(unsigned long code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW: return true;
    default: return false;
    }
}

// The system's loader catches a fault in a library's entry routine and answers
// a load error; in the first load it is the crash it is.
LONG WINAPI crashOnFault(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (isFaultCode(code)) sandbox::endForFault(code, exception->ExceptionRecord->ExceptionAddress);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The first fault while the library unloads: the loader catches it and
// answers as if nothing happened, so the check's own handler sees it first.
std::atomic<bool> unloading{false};
char unloadFault[512];
std::atomic<bool> unloadFaulted{false};

LONG WINAPI onUnloadFault(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (!isFaultCode(record.ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
    if (!unloading || unloadFaulted.exchange(true)) return EXCEPTION_CONTINUE_SEARCH;
    char at[256], place[256];
    describeAddress(reinterpret_cast<uintptr_t>(record.ExceptionAddress), at, sizeof at);
    describeAddress(record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0, place, sizeof place);
    std::snprintf(unloadFault, sizeof unloadFault, "exception 0x%08lX at %s, touching %s",
                  static_cast<unsigned long>(record.ExceptionCode), at, place);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

LoadFaultsCrash::LoadFaultsCrash() : handler_(AddVectoredExceptionHandler(1, crashOnFault)) {}

LoadFaultsCrash::~LoadFaultsCrash() {
    if (handler_) RemoveVectoredExceptionHandler(handler_);
}

std::string loader_faults::unloadHidingFaults(std::unique_ptr<Library>& library) {
    unloadFaulted = false;
    unloading = true;
    void* const handler = AddVectoredExceptionHandler(1, onUnloadFault);
    library.reset();
    if (handler) RemoveVectoredExceptionHandler(handler);
    unloading = false;
    return unloadFaulted ? unloadFault : "";
}

}  // namespace semhost::validate
