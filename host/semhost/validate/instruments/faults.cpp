/*
 * Collects the faults seen during a check under one lock, so that any thread may note one, and
 * joins them into a single text for the report. The list lasts until it is forgotten, which has to
 * happen between checks.
 */
#include "host/semhost/validate/instruments/faults.h"

#include <algorithm>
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
    // A fault past the third is not stored, so a repeat of it is counted again.
    if (faults.size() < 3)
        faults.push_back(fault);
    else
        ++faultsDropped;
}

std::string notedFaults() {
    const std::lock_guard<std::mutex> hold(faultLock);
    std::string text;
    // Five different faults read "a; b; c; and 2 more". Something is dropped only once three are
    // kept, so the "; " before "and" always follows text.
    for (const std::string& fault : faults) text += (text.empty() ? "" : "; ") + fault;
    if (faultsDropped) text += "; and " + std::to_string(faultsDropped) + " more";
    return text;
}

void forgetFaults() {
    const std::lock_guard<std::mutex> hold(faultLock);
    faults.clear();
    faultsDropped = 0;
}

std::string callName(const char* entry, int32_t detail) {
    const std::string name = entry;
    if (name == "dispatcher") return "dispatcher code " + std::to_string(detail);
    if (name == "event entry") return "event entry (type " + std::to_string(detail) + ")";
    return name;
}

}  // namespace semhost::validate
