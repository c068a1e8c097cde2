// Records the host hands a module, each with its last byte just before a page
// that cannot be touched: a read or write beyond it faults there, and a crash
// then names the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/binding/binding.h"

namespace semhost::validate {

// name: "event record", say. Between its calls a record can be made
// untouchable itself, so that a module that kept its address faults where
// it reads it later.
class GuardedRecord {
public:
    GuardedRecord(size_t size, const char* name);
    ~GuardedRecord();
    GuardedRecord(const GuardedRecord&) = delete;
    GuardedRecord& operator=(const GuardedRecord&) = delete;
    void* get() const { return record_; }
    // Readable and writable until withdraw(), which makes it untouchable.
    void lend();
    void withdraw();

private:
    unsigned char* pages_ = nullptr;
    unsigned char* record_ = nullptr;
};

// Delivers the event from a guarded record, and answers which field of it
// the module wrote ("the event entry wrote value (offset 8) of the event
// record"), or empty.
std::string deliverGuarded(Instance& instance, const ModuleEvent& event);

// For a crash: when address is just past a guarded record, or in one that
// was withdrawn, writes where ("byte 0 past the end of the event record (24
// bytes)", "byte 0 of an event record (24 bytes) whose call had returned")
// and answers true.
// Takes no lock and allocates nothing.
bool describeGuardedAddress(uintptr_t address, char* out, size_t room);

namespace guard {
// Platform: the system's page size, and two pages of it, the second of which
// cannot be touched (null when there is no memory for them).
size_t pageSize();
unsigned char* mapGuardedPages();
void unmapGuardedPages(unsigned char* pages);
// The first of the two pages made touchable, or not.
void protectFirstPage(unsigned char* pages, bool touchable);
}  // namespace guard

}  // namespace semhost::validate
