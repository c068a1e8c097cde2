/*
 * Remembers which call into the module is running and at which stack offset, and tells it on
 * stderr when the process dies. setCrashCall and crashStackOffset fill the shared atomics;
 * reportCrash reads them for a fault, and the terminate handler reads the call for an escaped
 * exception, once catchEscapedExceptions has installed it.
 */
#include "host/semhost/validate/instruments/crash_report.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "host/semhost/validate/instruments/faults.h"
#include "host/semhost/validate/instruments/guarded_record.h"
#include "host/text/escaping.h"

namespace semhost::validate {

namespace {

// Set around every call, read by a crash, which cannot take a lock.
std::atomic<const char*> crashEntry{nullptr};
std::atomic<int32_t> crashDetail{0};
// Negative means that no offset is known, and reportCrash then leaves the stack out of its line.
std::atomic<int> stackOffset{-1};

}  // namespace

namespace {

// A module with a C++ runtime of its own (a Windows module, say) ends
// through that runtime's handler instead.
[[noreturn]] void onTerminate() {
    std::string what;
    if (std::current_exception()) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        std::string name = type ? type->name() : "an unknown type";
        int status = 0;
        if (char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
            if (status == 0) name = demangled;
            std::free(demangled);
        }
        what = "of type " + name;
        try {
            // Thrown again only to reach what(). An exception not derived from std::exception
            // lands in the second handler and is told by its type alone.
            throw;
        } catch (const std::exception& exception) {
            what += " (\"" + printable(exception.what()) + "\")";
        } catch (...) {}
    }
    const char* entry = crashEntry.load();
    const std::string call = entry ? callName(entry, crashDetail) : "no call into the module";
    if (what.empty())
        std::fprintf(stderr, "semhost: std::terminate was called without an exception, in %s\n", call.c_str());
    else
        std::fprintf(stderr, "%s%s escaped from %s\n", exceptionNote, what.c_str(), call.c_str());
    // abort need not flush streams, so the line is pushed out first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void catchEscapedExceptions() { std::set_terminate(onTerminate); }

// Only the pointer is kept, so the text must outlive the call. A null entry reads as no call
// running.
void setCrashCall(const char* entry, int32_t detail) {
    crashEntry = entry;
    crashDetail = detail;
}

CrashCall crashCall() { return CrashCall{crashEntry.load(), crashDetail.load()}; }

// Answers the offset it replaces, which checkedCall uses to restore the outer call's.
int crashStackOffset(int offset) { return stackOffset.exchange(offset); }

// Tries the most telling form first: a guarded record, then library and offset, then the bare
// address. With a base of 0x10000, 0x12904 becomes the name and "+0x2904", the form sourceOfCrash
// takes apart.
void describeAddress(uintptr_t address, char* out, size_t room) {
    if (describeGuardedAddress(address, out, room)) return;
    char name[260];
    uintptr_t base = 0;
    if (crash::moduleAt(address, name, sizeof name, base)) {
        std::snprintf(out, room, "%s+0x%lX", name, static_cast<unsigned long>(address - base));
        return;
    }
    std::snprintf(out, room, "0x%lX", static_cast<unsigned long>(address));
}

// Builds its line in fixed buffers on the stack and not in strings, since the heap may be unusable
// after a fault.
void reportCrash(const char* what, uintptr_t code, uintptr_t faultAddress, uintptr_t instruction) {
    char place[256], at[256], line[768];
    describeAddress(faultAddress, place, sizeof place);
    describeAddress(instruction, at, sizeof at);
    const char* entry = crashEntry.load();
    char call[96] = "no call into the module";
    if (entry && std::strcmp(entry, "dispatcher") == 0)
        std::snprintf(call, sizeof call, "dispatcher code %d", int(crashDetail.load()));
    else if (entry && std::strcmp(entry, "event entry") == 0)
        std::snprintf(call, sizeof call, "event entry (type %d)", int(crashDetail.load()));
    else if (entry)
        std::snprintf(call, sizeof call, "%s", entry);
    // Signal numbers are printed in decimal, other codes as at least eight hex digits.
    const bool signal = std::strcmp(what, "signal") == 0;
    char stack[64] = "";
    if (const int offset = stackOffset.load(); offset >= 0)
        std::snprintf(stack, sizeof stack, ", called with the stack at %d modulo 16", offset);
    const int length = std::snprintf(
        line, sizeof line, signal ? "%s: %s %lu at %s, touching %s%s\n" : "%s: %s 0x%08lX at %s, touching %s%s\n", call,
        what, static_cast<unsigned long>(code), at, place, stack);
    // snprintf answers the length the whole line would have had, so a line cut short is limited to
    // the 767 characters really there.
    if (length > 0) crash::writeError(line, std::min(size_t(length), sizeof line - 1));
}

}  // namespace semhost::validate
