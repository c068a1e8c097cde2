/*
 * Gives the checks their means to drive a module instance and judge what it did. A CheckHost
 * records the requests an instance makes; learnPins and OpenInstance::open create an instance on
 * such a host and read its pin descriptions, against which its sends are judged later.
 * deliverJudged passes one message to an open instance, holds the recorded requests and sends
 * against those pins and the clocks the host gave, and files what it finds in a Problems list,
 * which joins the findings into one short text. randomMessage draws messages from a seeded source,
 * so that a run can be repeated.
 */
#include "host/semhost/validate/support.h"
#include "host/semhost/validate/instruments/faults.h"
#include "host/semhost/validate/instruments/guarded_record.h"
#include "host/semhost/validate/instruments/request_words.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "framework/midi_word.h"
#include "host/semhost/failure.h"
#include "host/text/escaping.h"

namespace semhost::validate {

void Problems::add(const std::string& problem) {
    // Whole texts are compared, so a finding that names its message or clock stays apart from the
    // same one elsewhere. The first appearance fixes the place in the list, which decides what
    // text() shows.
    if (std::find(list_.begin(), list_.end(), problem) == list_.end()) list_.push_back(problem);
}

int32_t CheckHost::answer(const Request& request) noexcept {
    // Such a request is counted and noted, yet still answered below like any other. deliverJudged
    // reads the count at the next delivery and then sets it back to 0.
    if (!Instance::beingCalled()) {
        ++outsideCalls;
        noteFault("request " + std::to_string(request.code) +
                  " came from outside every call of the host's (from a thread of the module's own, or after its call "
                  "returned)");
    }
    checkZeroWords(request);
    // Copied now, while the module is still giving its notice: the record may hold another entry
    // by the time open returns, and reading it then could not tell whether the entry was in place
    // before the announcement.
    if (request.code == requestProcessRoutineChanged && request.binding)
        entriesAtNotice.push_back(request.binding->processingEntry);
    return RecordingHost::answer(request);
}

std::string Problems::text() const {
    std::string result;
    // Five findings a to e come out as "a; b; c; and 2 more"; an empty list gives an empty text.
    const size_t shown = std::min<size_t>(list_.size(), 3);
    for (size_t i = 0; i < shown; ++i) result += (i ? "; " : "") + list_[i];
    if (list_.size() > shown) result += "; and " + std::to_string(list_.size() - shown) + " more";
    return result;
}

uint32_t randomMessage(Random& random) {
    static const uint32_t kinds[] = {midi::kindNoteOff,       midi::kindNoteOn,        midi::kindPolyPressure,
                                     midi::kindControlChange, midi::kindProgramChange, midi::kindChannelPressure,
                                     midi::kindPitchBend};
    // About one message in 16 is a system message, with a status from kindSystem to kindSystem +
    // 15 and two data bytes whatever that status is.
    if (random.below(16) == 0) {
        // One draw after another: the order of a seed's draws is fixed.
        const uint32_t status = midi::kindSystem + random.below(16);
        const uint32_t first = random.below(128);
        return midi::message(status, first, random.below(128));
    }
    const uint32_t kind = kinds[random.below(7)];
    const uint32_t first = random.below(128);
    // These two kinds carry one data byte. Their second byte is 0 and costs no draw, so the kind
    // drawn shifts what later calls get from the same seed; adding or dropping a draw here changes
    // the messages that follow.
    const bool oneDataByte = kind == midi::kindProgramChange || kind == midi::kindChannelPressure;
    const uint32_t second = oneDataByte ? 0 : random.below(128);
    // The channel, 0 to 15, goes into the low four bits. This is the one draw among the arguments,
    // so their unspecified evaluation order cannot change a seed's result.
    return midi::message(kind | random.below(16), first, second);
}

std::string numberedMessage(size_t number, size_t total, uint32_t word, uint32_t clock) {
    return "message " + std::to_string(number) + " of " + std::to_string(total) + " (" + hexWord(word) + " at clock " +
           std::to_string(clock) + ")";
}

std::string pinText(int32_t index) { return "pin " + std::to_string(index); }

std::string differenceText(const std::string& seen, const std::string& expected) {
    constexpr size_t whole = 64, before = 16, after = 24;
    if (seen.size() <= whole && expected.size() <= whole)
        return quoted(printable(seen)) + ", not " + quoted(printable(expected));
    // When one text is the beginning of the other, at stops at the shorter one's length.
    size_t at = 0;
    while (at < seen.size() && at < expected.size() && seen[at] == expected[at]) ++at;
    // With at 612 the excerpt begins at 596 and takes 612 - 596 + 24 = 40 bytes; with at 10 it
    // begins at 0, takes 34 and has no leading dots.
    const size_t from = at > before ? at - before : 0;
    const auto part = [&](const std::string& text) {
        // from lies below at unless both are 0, so just an empty text ends up here.
        if (from >= text.size()) return std::string("(the end)");
        const std::string shown = text.substr(from, at - from + after);
        return std::string(from ? "..." : "") + quoted(printable(shown)) +
               (from + shown.size() < text.size() ? "..." : "");
    };
    return "from byte " + std::to_string(at) + " (of " + std::to_string(seen.size()) + "): " + part(seen) +
           " where it is " + part(expected) + " (of " + std::to_string(expected.size()) + " bytes)";
}

PinProperties filledRecord(unsigned char fill) {
    PinProperties record;
    // Padding is filled along with the fields, so that bytes a describing call leaves alone still
    // hold fill and can be told from written ones.
    std::memset(&record, fill, sizeof record);
    return record;
}

bool learnPins(Context& context, std::vector<PinProperties>& pins, std::string& problem) {
    CheckHost host;
    // host is declared first so that it outlives the instance made on it. The instance is
    // described without being opened, and on failure pins keeps what it held.
    const std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host);
    if (!instance) {
        problem = "makeModule(0, 1) answered null";
        return false;
    }
    pins = instance->describePins();
    return true;
}

std::string sentText(const SentMidi& sent) {
    return "sent " + hexWord(sent.word) + " at clock " + std::to_string(sent.clock) + " on " + pinText(sent.pin);
}

std::string sendProblem(const SentMidi& sent, const std::vector<PinProperties>& pins, const CheckHost& host,
                        const uint32_t* eventClock) {
    // The range comes first because the pin serves as an index below. The first rule broken is the
    // answer, so one send gives one finding at most.
    if (sent.pin < 0 || sent.pin >= host.pinCount)
        return sentText(sent) + ", which the host does not hold (it holds " + std::to_string(host.pinCount) + ")";
    // The host may hold more pins than the module describes: with 4 described and 7 held, a send
    // to pin 5 has no direction to test and passes here.
    if (size_t(sent.pin) < pins.size() && pins[size_t(sent.pin)].direction != pinDirectionOutput)
        return sentText(sent) + ", which is not an output";
    if (sent.word & 0xFF000000u) return sentText(sent) + ": bits 24 to 31 of the word are not 0";
    const bool given =
        std::find(host.clocksGiven.begin(), host.clocksGiven.end(), sent.clock) != host.clocksGiven.end();
    // With a null eventClock, just the clocks the host gave are accepted.
    if (!given && !(eventClock && *eventClock == sent.clock))
        return sentText(sent) +
               (eventClock ? ", neither the event's clock nor an answer of getClock" : ", not an answer of getClock");
    return "";
}

std::vector<SentMidi> deliverJudged(Instance& instance, const std::vector<PinProperties>& pins,
                                    const std::string& where, uint32_t clock, uint32_t word, int32_t secondValue,
                                    Problems& problems) {
    // The instance must have been made on a CheckHost; with another kind of host this cast would
    // be undefined behaviour.
    CheckHost& host = static_cast<CheckHost&>(instance.host());
    // Covers what came since the last delivery, so it must be read before the reset below.
    if (host.outsideCalls) problems.add(where + ": a request came between the host's calls");
    host.clear();
    host.outsideCalls = 0;
    const std::string wrote =
        deliverGuarded(instance, ModuleEvent{clock, eventMidi, static_cast<int32_t>(word), secondValue, 0});
    if (!wrote.empty()) problems.add(where + ": " + wrote);
    for (const Request& request : host.requests)
        if (request.code != requestGetClock && request.code != requestSendMidi) {
            problems.add(where + ": request " + std::to_string(request.code) + " during a MIDI event");
            break;
        }
    const std::vector<SentMidi> sent = host.sent();
    for (const SentMidi& one : sent) {
        // The event's own clock is passed along, so a send may use it too. The first bad send ends
        // the judging, but the whole list is still returned.
        const std::string problem = sendProblem(one, pins, host, &clock);
        if (!problem.empty()) {
            problems.add(where + " " + problem);
            break;
        }
    }
    return sent;
}

// Belongs between Instance::make and open: the last test wants an empty request list, and an open
// asks the host for the pin count.
void checkRecord(const Instance& instance, Problems& problems) {
    const ModuleBinding* binding = instance.binding();
    const RecordingHost& host = static_cast<const RecordingHost&>(instance.host());
    // The four bytes are compared as they lie in memory, L first. The finding prints them as a
    // number instead; on a little-endian machine the right magic would read 0x5345504C.
    if (std::memcmp(binding, "LPES", 4) != 0) problems.add("magic is " + hexWord(uint32_t(binding->magic)));
    if (binding->version != moduleBindingVersion) problems.add("version is " + std::to_string(binding->version));
    if (binding->hostHandle != instance.hostHandle()) problems.add("hostHandle is not the one given");
    if (!binding->moduleObject) problems.add("moduleObject is null");
    if (binding->reserved16 != 0) problems.add("the word at 16 is not 0");
    for (int32_t word : binding->reserved32)
        if (word != 0) {
            problems.add("the words from 32 on are not 0");
            break;
        }
    if (!binding->dispatcherEntry) problems.add("dispatcherEntry is null");
    if (!binding->processingEntry) problems.add("processingEntry is null");
    if (!binding->eventEntry) problems.add("eventEntry is null");
    if (!host.requests.empty()) problems.add("creation asked the host something");
}

void checkOpenRequests(const std::string& where, const RecordingHost& host, int32_t count, Problems& problems) {
    const std::vector<Request>& requests = host.requests;
    if (requests.empty()) {
        // The framework builds its pin table from getPinCount's answer: an
        // open() override that does not begin with the base's asks nothing.
        // Every open then alike, the finding is shown once.
        problems.add(
            "open asked the host nothing, so the pin table was never built (no getPinCount came; "
            "an open() override must call ModuleBase::open() first)");
        return;
    }
    // A wrong first request ends the judging, since the loop below starts at index 1 and takes the
    // count as already asked.
    if (requests[0].code != requestGetPinCount) {
        problems.add(where + ": the first request is " + std::to_string(requests[0].code) + ", not getPinCount");
        return;
    }
    int changes = 0;
    for (size_t i = 1; i < requests.size(); ++i) {
        const Request& request = requests[i];
        if (request.code == requestProcessRoutineChanged) {
            ++changes;
        } else if (request.code == requestGetPinHostValue) {
            // Asked again for one pin is allowed: the host answers the same.
            if (request.index < 0 || request.index >= count)
                problems.add(where + ": getPinHostValue for pin " + std::to_string(request.index));
        } else {
            // A second getPinCount lands here too, which is what holds it to one.
            problems.add(where + ": request " + std::to_string(request.code) + " during open");
        }
    }
    // Judged after the loop, so three changes give one finding that names the number 3.
    if (changes > 1) problems.add(where + ": processRoutineChanged " + std::to_string(changes) + " times");
}

bool OpenInstance::open(Context& context, std::string& problem, int32_t heldPins) {
    instance = Instance::make(context.library->makeModule(), host);
    if (!instance) {
        problem = "makeModule(0, 1) answered null";
        return false;
    }
    // Its own descriptions: the variables are this instance's.
    pins = instance->describePins();
    // A negative heldPins takes the described number, while 0 is a real choice: a host with no
    // pins. It has to be set before open, during which the module asks for the count.
    host.pinCount = heldPins < 0 ? static_cast<int32_t>(pins.size()) : heldPins;
    instance->open();
    host.clear();
    return true;
}

}  // namespace semhost::validate
