// The instrument of real-time safety: the module's own import slots (its
// import address table on Windows, its global offset table natively) pointed
// at small counting thunks, one per slot. Thunk i counts a call in slot i when
// it comes from the thread being watched, then jumps on to the import's own
// target with every register and the stack as the module left them, whatever
// the function's signature. Each platform's file holds its thunks (assembly
// for its calling convention), the names it watches and how it finds and
// writes the slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace semhost::validate::realtime {
constexpr int slots = 128;
}  // namespace semhost::validate::realtime

extern "C" {
extern uintptr_t semhostWatchedThread;
extern uintptr_t semhostSlotCounts[semhost::validate::realtime::slots];
extern void* semhostSlotTargets[semhost::validate::realtime::slots];
extern void* const semhostSlotThunks[semhost::validate::realtime::slots];
}

// Each platform's thunk macros expanded: the thunks, then the table of their
// addresses.
#define SEMHOST_SLOT_EXPANSION     \
    ".set slot, 0\n"               \
    ".rept 128\n"                  \
    "SEMHOST_SLOT_THUNK %slot\n"   \
    ".set slot, slot+1\n"          \
    ".endr\n"                      \
    "SEMHOST_SLOT_TABLE\n"         \
    ".set slot, 0\n"               \
    ".rept 128\n"                  \
    "SEMHOST_SLOT_ADDRESS %slot\n" \
    ".set slot, slot+1\n"          \
    ".endr\n"                      \
    ".noaltmacro\n"                \
    ".text\n"

namespace semhost::validate::realtime {

// The calls that have no place on a real-time path, by every name under which
// a module may import them: allocation, waiting, and whatever can block or do
// I/O (files, stdio, debug output, the console, the registry, the loader,
// GDI and USER).
extern const char* const watchedNames[];
extern const size_t watchedNameCount;

// What semhostWatchedThread holds while the calling thread is watched.
uintptr_t currentThreadMark();

// Where written slots go back to read-only.
struct ImportTable {
    uintptr_t readOnlyStart = 0, readOnlyEnd = 0;
};
// Calls visit with every named import slot of the module holding inModule;
// answers empty, or why it could not.
std::string findImports(const void* inModule, ImportTable& table,
                        const std::function<void(void** slot, const char* name)>& visit);
bool writeSlot(const ImportTable& table, void** slot, void* value);

// The module's calls of the watched imports that work makes on this thread,
// by name, in the order of watchedNames: what the module itself asked of the
// system, where the system's own counts are blind. problem: why they could
// not be counted, or empty.
std::vector<std::pair<std::string, uint64_t>> countImportCalls(const void* inModule, const std::function<void()>& work,
                                                               std::string& problem);

}  // namespace semhost::validate::realtime
