#include "host/semhost/validate/instruments/faults.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace semhost::validate {

namespace {

std::mutex faultLock;
std::vector<std::string> faults;
size_t faultsDropped = 0;

}  // namespace

void noteFault(const std::string& fault) {
    const std::lock_guard<std::mutex> hold(faultLock);
    if (std::find(faults.begin(), faults.end(), fault) != faults.end()) return;
    if (faults.size() < 3)
        faults.push_back(fault);
    else
        ++faultsDropped;
}

std::string notedFaults() {
    const std::lock_guard<std::mutex> hold(faultLock);
    std::string text;
    for (const std::string& fault : faults) text += (text.empty() ? "" : "; ") + fault;
    if (faultsDropped) text += "; and " + std::to_string(faultsDropped) + " more";
    return text;
}

void forgetFaults() {
    const std::lock_guard<std::mutex> hold(faultLock);
    faults.clear();
    faultsDropped = 0;
}

void writeCallName(char* out, size_t room, Entry entry, int32_t detail) noexcept {
    if (entry == Entry::dispatcher)
        std::snprintf(out, room, "dispatcher code %d", int(detail));
    else if (entry == Entry::eventEntry)
        std::snprintf(out, room, "event entry (type %d)", int(detail));
    else
        std::snprintf(out, room, "%s", entryName(entry));
}

std::string callName(Entry entry, int32_t detail) {
    char name[64];
    writeCallName(name, sizeof name, entry, detail);
    return name;
}

}  // namespace semhost::validate
