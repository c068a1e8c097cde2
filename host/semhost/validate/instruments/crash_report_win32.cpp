// Crashes on Windows: an exception no handler took, seen by the process's
// last filter.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "host/semhost/validate/instruments/crash_report.h"

namespace semhost::validate {

namespace {

// The filter before ours, the sandbox's, still ends the process.
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    const uintptr_t address = record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0;
    reportCrash("exception", record.ExceptionCode, address, reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    return previousFilter ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void catchCrashes() {
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(onUnhandled);
    if (previous != onUnhandled) previousFilter = previous;
}

namespace crash {

void writeError(const char* text, size_t length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(length), &written, nullptr);
}

}  // namespace crash

}  // namespace semhost::validate
