/*
 * Places each record against the end of a page whose neighbour cannot be touched, and keeps a
 * small table of these records so that a crash address can be turned into words. Event delivery
 * lends a record, copies the event in, calls the module, compares the fields and withdraws the
 * record again. The table is searched without a lock, as a crash handler needs. Deliveries share
 * two static records and a turn counter without a lock, so they must not overlap.
 */
#include "host/semhost/validate/instruments/guarded_record.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

namespace semhost::validate {

namespace {

// The guarded records handed out, for a crash to name the one it ran past.
struct GuardedArea {
    unsigned char* page = nullptr;  // the record ends where this page ends
    size_t size = 0;
    const char* name = nullptr;
    // Tells a read after the call from other faults inside the record; atomic because a crash may
    // read it on another thread.
    std::atomic<bool> withdrawn{false};
};
// A fixed array, so that searching it in a crash allocates nothing. A null page marks a free slot.
GuardedArea guardedAreas[4];

}  // namespace

// size must not exceed a page. With 4096-byte pages a 24-byte record starts at offset 4072, and
// its byte 24 would be the first of the untouchable page.
GuardedRecord::GuardedRecord(size_t size, const char* name) {
    pages_ = guard::mapGuardedPages();
    if (!pages_) throw std::bad_alloc();
    record_ = pages_ + guard::pageSize() - size;
    // With all four slots taken the record is still guarded, but a crash past it is not described
    // by name.
    for (GuardedArea& area : guardedAreas)
        if (!area.page) {
            area.page = pages_;
            area.size = size;
            area.name = name;
            area.withdrawn = false;
            break;
        }
}

// Frees the slot before the pages go, so that the table does not name an area that is no longer
// mapped.
GuardedRecord::~GuardedRecord() {
    for (GuardedArea& area : guardedAreas)
        if (area.page == pages_) {
            area.page = nullptr;
            area.withdrawn = false;
        }
    guard::unmapGuardedPages(pages_);
}

void GuardedRecord::lend() {
    guard::protectFirstPage(pages_, true);
    for (GuardedArea& area : guardedAreas)
        if (area.page == pages_) area.withdrawn = false;
}

// Marks the record before closing the page: a fault that follows at once on another thread already
// finds the mark.
void GuardedRecord::withdraw() {
    for (GuardedArea& area : guardedAreas)
        if (area.page == pages_) area.withdrawn = true;
    guard::protectFirstPage(pages_, false);
}

// With a 24-byte record ending at 0x5000, address 0x5000 is "byte 0 past the end", and 0x4FE8 is
// "byte 0 of" the record if it was withdrawn. An address in a record still lent is not described.
bool describeGuardedAddress(uintptr_t address, char* out, size_t room) {
    for (const GuardedArea& area : guardedAreas) {
        if (!area.page) continue;
        const uintptr_t end = reinterpret_cast<uintptr_t>(area.page) + guard::pageSize();
        const uintptr_t start = end - area.size;
        if (area.withdrawn && address >= start && address < end) {
            std::snprintf(out, room, "byte %u of an %s (%u bytes) whose call had returned", unsigned(address - start),
                          area.name, unsigned(area.size));
            return true;
        }
        // The whole second page counts as past the end, so an overrun by up to a page is still put
        // down to this record.
        if (address >= end && address < end + guard::pageSize()) {
            std::snprintf(out, room, "byte %u past the end of the %s (%u bytes)", unsigned(address - end), area.name,
                          unsigned(area.size));
            return true;
        }
    }
    return false;
}

std::string deliverGuarded(Instance& instance, const ModuleEvent& event) {
    // Two records in turn, each untouchable once its call has returned: a
    // module that keeps the address and reads it in a later call, whichever,
    // faults there.
    static GuardedRecord records[2] = {{sizeof(ModuleEvent), "event record"}, {sizeof(ModuleEvent), "event record"}};
    static unsigned turn = 0;
    GuardedRecord& record = records[turn++ % 2];
    // Must come before the copy: the page is still closed from this record's previous turn.
    record.lend();
    ModuleEvent* const guarded = static_cast<ModuleEvent*>(record.get());
    std::memcpy(guarded, &event, sizeof event);
    instance.deliver(*guarded);
    // Withdraws on either return below, and only after the comparisons, which still read the
    // record.
    struct Withdrawn {
        GuardedRecord& record;
        ~Withdrawn() { record.withdraw(); }
    } withdrawn{record};
    // Compared field by field so that the answer can name one. The first changed field in this
    // order is reported, even if several were written.
    const struct {
        const char* name;
        size_t offset, size;
    } fields[] = {{"clock", offsetof(ModuleEvent, clock), 4},
                  {"type", offsetof(ModuleEvent, type), 4},
                  {"value", offsetof(ModuleEvent, value), 4},
                  {"secondValue", offsetof(ModuleEvent, secondValue), 4},
                  {"pointer", offsetof(ModuleEvent, pointer), sizeof(intptr_t)}};
    for (const auto& field : fields)
        if (std::memcmp(reinterpret_cast<const char*>(guarded) + field.offset,
                        reinterpret_cast<const char*>(&event) + field.offset, field.size) != 0)
            return std::string("the event entry wrote ") + field.name + " (offset " + std::to_string(field.offset) +
                   ") of the host's event record";
    return "";
}

}  // namespace semhost::validate
