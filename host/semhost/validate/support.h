// What the checks share: a way to collect problems, a recording host that
// hands out fresh clocks, the seeded random source, and instances opened or
// driven the way every check needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/binding/binding.h"
#include "host/semhost/description.h"
#include "host/semhost/validate/checks.h"

namespace semhost::validate {

// Collects what a check finds; shows the first few.
class Problems {
public:
    // The same finding twice (two instances alike, say) is shown once.
    void add(const std::string& problem);
    bool any() const { return !list_.empty(); }
    std::string text() const;

private:
    std::vector<std::string> list_;
};

// Faults the host sees in any call or request of a check, whichever check
// it is: the runner puts the first ones before the check's own findings.
void noteFault(const std::string& fault);
std::string notedFaults();  // empty when none
// From now on every call into a module is watched: the processor state and
// the threads it leaves.
void watchEveryCall();
// Stops the watch; threads left running since it began are a fault.
void finishWatching();
// For a check that runs threads of its own: no call is watched meanwhile.
void pauseWatching();
void resumeWatching();
// A record the host hands a module, its last byte just before a page that
// cannot be touched: a read or write beyond it faults there, and a crash
// then names the record. name: "event record", say. Between its calls it
// can be made untouchable itself, so that a module that kept its address
// faults where it reads it later.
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

#ifdef _WIN32
// An exception code that is a fault of the code that raised it (an access
// violation, a division by zero, ...), not one raised to be caught.
bool isFaultCode(unsigned long code);
#endif

// Unloads the library under the check's own exception handler, and answers
// the fault it saw, or empty.
std::string unloadWatched(std::unique_ptr<Library>& library);

// The process's memory in use (the heap's bytes natively, private bytes on
// Windows) and its handles (Windows only); 0 where it cannot be told.
struct MemoryUse {
    uint64_t bytes = 0;
    uint64_t handles = 0;
};
MemoryUse memoryUse();

// The words of a request that the contract keeps 0 must be 0.
void checkZeroWords(const Request& request);

// A recording host whose every getClock answer is a clock not given before,
// so that a send can be traced to the request it took its clock from.
// It also counts the requests that came while no call of the host's was
// running on that thread: a module that answers later, or from a thread of
// its own.
struct CheckHost : RecordingHost {
    CheckHost() {
        clock = 0x10000;
        clockStep = 1;
    }
    int32_t answer(const Request& request) noexcept override;

    size_t outsideCalls = 0;
    // What the record held when each processRoutineChanged came.
    std::vector<ProcessingEntry> entriesAtNotice;
};

// The engine's raw output is the same everywhere, unlike the distributions.
class Random {
public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    uint32_t word() { return static_cast<uint32_t>(engine_()); }
    uint32_t below(uint32_t bound) { return word() % bound; }

private:
    std::mt19937 engine_;
};

// A well-formed message of any kind, with nothing in bits 24 to 31.
uint32_t randomMessage(Random& random);
// "message 3 of 40 (0x00403C90 at clock 7)"
std::string numberedMessage(size_t number, size_t total, uint32_t word, uint32_t clock);
std::string pinText(int32_t index);

PinProperties filledRecord(unsigned char fill);

// One instance, created and described through its own host, to learn the
// layout before a check starts. Any answer but 0 counts as a pin here, as a
// lenient host takes it: "pin descriptions" reports it, and the other checks
// still see the pins.
bool learnPins(Context& context, std::vector<PinProperties>& pins, std::string& problem);

// An instance opened with as many pins as the module describes (or as many as
// heldPins says), its requests at open forgotten.
struct OpenInstance {
    CheckHost host;
    std::unique_ptr<Instance> instance;
    std::vector<PinProperties> pins;

    bool open(Context& context, std::string& problem, int32_t heldPins = -1);
    int32_t close() { return instance->close(); }
};

// What the host allows of any send: to an output pin below the host's
// count, at the event's clock (when there is one) or a clock the host gave,
// with nothing in bits 24 to 31. Empty when it is allowed.
std::string sendProblem(const SentMidi& sent, const std::vector<PinProperties>& pins, const CheckHost& host,
                        const uint32_t* eventClock);

// Delivers one MIDI message to an open instance and answers what it sent;
// what was wrong about it goes to problems under where. Only getClock and
// sendMidi may be asked during the call.
std::vector<SentMidi> deliverJudged(Instance& instance, const std::vector<PinProperties>& pins,
                                    const std::string& where, uint32_t clock, uint32_t word, int32_t secondValue,
                                    Problems& problems);

// "sent 0x00403C90 at clock 7 on pin 1"
std::string sentText(const SentMidi& sent);

// The record of a new instance: magic, version, handle, object, entries, and
// no request at creation.
void checkRecord(const Instance& instance, Problems& problems);

// The requests of one open: getPinCount first and once, then only host values
// of pins below the count and at most one processRoutineChanged.
void checkOpenRequests(const std::string& where, const RecordingHost& host, int32_t count, Problems& problems);

}  // namespace semhost::validate
