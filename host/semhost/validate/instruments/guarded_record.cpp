#include "host/semhost/validate/instruments/guarded_record.h"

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
};
GuardedArea guardedAreas[4];

}  // namespace

GuardedRecord::GuardedRecord(size_t size, const char* name) {
    pages_ = guard::mapGuardedPages();
    if (!pages_) throw std::bad_alloc();
    record_ = pages_ + guard::pageSize() - size;
    for (GuardedArea& area : guardedAreas)
        if (!area.page) {
            area = {pages_, size, name};
            break;
        }
}

GuardedRecord::~GuardedRecord() {
    for (GuardedArea& area : guardedAreas)
        if (area.page == pages_) area = GuardedArea();
    guard::unmapGuardedPages(pages_);
}

bool describeGuardedAddress(uintptr_t address, char* out, size_t room) {
    for (const GuardedArea& area : guardedAreas) {
        if (!area.page) continue;
        const uintptr_t end = reinterpret_cast<uintptr_t>(area.page) + guard::pageSize();
        if (address >= end && address < end + guard::pageSize()) {
            std::snprintf(out, room, "byte %u past the end of the %s (%u bytes)", unsigned(address - end), area.name,
                          unsigned(area.size));
            return true;
        }
    }
    return false;
}

std::string deliverGuarded(Instance& instance, const ModuleEvent& event) {
    static GuardedRecord record(sizeof(ModuleEvent), "event record");
    ModuleEvent* const guarded = static_cast<ModuleEvent*>(record.get());
    std::memcpy(guarded, &event, sizeof event);
    instance.deliver(*guarded);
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
