// A crash's last words, on standard error, which a failed check shows under
// its line: what was called, what faulted and where ("event entry (type 0):
// signal 11 at broken.so+0x1F1A, touching byte 0 past the end of the event
// record (24 bytes)"). Everything a crash handler runs here takes no lock and
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The call into the module running now, as a crash names it: the entry
// ("dispatcher", "event entry", ...) and its detail (the dispatcher's code,
// the event's type), or a null entry for none.
struct CrashCall {
    const char* entry = nullptr;
    int32_t detail = 0;
};
void setCrashCall(const char* entry, int32_t detail = 0);
CrashCall crashCall();
// The stack's offset from a 16-byte boundary for the checked call running
// now, -1 for none; answers the one it replaces.
int crashStackOffset(int offset);

// An address as a place: past a guarded record, in a module ("broken.so+0x1F1A")
// or bare ("0x10").
void describeAddress(uintptr_t address, char* out, size_t room);

// What each platform's handler reports: what (signal or exception) with its
// code, the address it touched and the instruction's.
void reportCrash(const char* what, uintptr_t code, uintptr_t faultAddress, uintptr_t instruction);

namespace crash {
// Platform: the file name (without its directory) and load address of the
// module holding address; false when none does.
bool moduleAt(uintptr_t address, char* name, size_t room, uintptr_t& base);
// Platform: writes to standard error as a crash handler may.
void writeError(const char* text, size_t length);
}  // namespace crash

}  // namespace semhost::validate
