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
// How a text seen differs from the one expected, both quoted and escaped:
// whole when they are short, else from the first byte that differs, with a
// little before it ("from byte 612: ...\"=61,62=6\" where it is ...").
std::string differenceText(const std::string& seen, const std::string& expected);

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
