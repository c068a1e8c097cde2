// A crash's last words, on standard error, which a failed check shows under
// its line: what was called, what faulted and where ("event entry (type 0):
// signal 11 at broken.so+0x1f1a, touching byte 0 past the end of the event
// record (24 bytes)"). Everything a crash handler runs here takes no lock and
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/binding/binding.h"

namespace semhost::validate {

// From now on a crash in this process is reported, and then ends the process
// as it would have (the sandbox's handlers still run).
void catchCrashes();

// A C++ exception that no one catches ends the process through the
// terminate handler: this one writes a line that starts with exceptionNote
// and names its type (demangled), its message and the call it escaped
// from, then aborts. The runner puts the line into the check's reason.
void catchEscapedExceptions();
constexpr const char* exceptionNote = "semhost: an exception ";

// The call into the module running now, as a crash names it: an entry with
// its detail (the dispatcher's code, the event's type), another call the
// validator makes into the library ("unloading the library"), or none.
struct CrashCall {
    bool entered = false;  // into entry
    Entry entry = Entry::makeModule;
    int32_t detail = 0;
    const char* other = nullptr;  // when not entered; null for no call
    bool any() const { return entered || other; }
};
void setCrashCall(Entry entry, int32_t detail);
void setCrashCall(const char* other);  // null: no call
CrashCall crashCall();
// The call as failures name it (see callName); empty for none.
void writeCrashCall(const CrashCall& call, char* out, size_t room);
// The stack's offset from a 16-byte boundary for the checked call running
// now, -1 for none; answers the one it replaces.
int crashStackOffset(int offset);

// An address as a place: past a guarded record, else as code_place.h writes
// it ("broken.so+0x1f1a", or bare "0x10").
void describeAddress(uintptr_t address, char* out, size_t room);

// What each platform's handler reports: what (signal or exception) with its
// code, the address it touched and the instruction's.
void reportCrash(const char* what, uintptr_t code, uintptr_t faultAddress, uintptr_t instruction);

namespace crash {
// Platform: writes to standard error as a crash handler may.
void writeError(const char* text, size_t length);
}  // namespace crash

}  // namespace semhost::validate
