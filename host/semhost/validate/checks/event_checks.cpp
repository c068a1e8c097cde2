// Open, the dispatcher codes and the events of an open instance.
#include "host/semhost/validate/checks.h"

#include <algorithm>
#include <climits>

#include "host/midi/midi_file.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/validate/instruments/guarded_record.h"
#include "host/semhost/validate/support.h"

namespace semhost::validate {

// Drives a module through a host that records everything it is asked, and writes down where the
// module's answers or requests break the rules. Each check takes the Context and returns its
// reason as text, gathering findings in a Problems so that one run can report several. Requests
// are matched to calls by order alone: the host is cleared, one call is made and the records are
// read, or a request would be charged to the wrong call. The first two checks open an Instance by
// hand, because the opening or what comes before it is judged; the others start from an
// OpenInstance.
std::string openWithPinCounts(Context& context) {
    Problems problems;
    std::vector<PinProperties> pins;
    std::string problem;
    if (!learnPins(context, pins, problem)) return problem;
    const int32_t described = static_cast<int32_t>(pins.size());
    // The counts can overlap: with two pins described the list is 0, 1, 2, 2, 5. Sorting has to
    // come first, since unique drops only equal neighbours; what is left is 0, 1, 2, 5.
    std::vector<int32_t> counts = {0, 1, 2, described, described + 3};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    for (int32_t count : counts) {
        const std::string where = "count " + std::to_string(count);
        CheckHost host;
        host.pinCount = count;
        const std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host);
        if (!instance) return "makeModule(0, 1) answered null";
        // Read before open, so that the entry from creation can be compared both with what each
        // notice saw and with what the record holds afterwards.
        const ProcessingEntry before = instance->binding()->processingEntry;
        // Drops whatever was noted during creation; only notices that come from open are compared
        // below.
        host.entriesAtNotice.clear();
        const int32_t answer = instance->open();
        // processRoutineChanged announces an entry already in the record.
        for (ProcessingEntry noticed : host.entriesAtNotice)
            if (noticed == before || noticed != instance->binding()->processingEntry)
                problems.add(where + ": processRoutineChanged came while processingEntry still held " +
                             std::string(noticed == before ? "the entry before open" : "another entry"));
        if (answer != 0) problems.add(where + ": open answered " + std::to_string(answer));
        checkOpenRequests(where, host, count, problems);
        // A host may hold the entry it read last until it is told otherwise.
        const std::vector<int32_t> codes = host.codes();
        // The other half of the loop above: that one catches a notice without a new entry in
        // place, this one a new entry without a notice.
        if (instance->binding()->processingEntry != before &&
            std::find(codes.begin(), codes.end(), requestProcessRoutineChanged) == codes.end())
            problems.add(where + ": processingEntry changed without processRoutineChanged");
        // Smaller counts skip the second open and the processing calls. With two pins described,
        // only the rounds for 2 and 5 come through here.
        if (count >= described) {
            // A second open builds a table again; the routine may stay.
            host.clear();
            instance->open();
            checkOpenRequests(where + ", second open", host, count, problems);
            // Runs the routine that the second open left in the record; what it asks the host is
            // not judged here.
            for (int i = 0; i < 3; ++i) instance->process();
        }
        // One close is enough after two opens, and it must answer 1 where open answers 0.
        const int32_t closed = instance->close();
        if (closed != 1) problems.add(where + ": close answered " + std::to_string(closed));
    }
    return problems.text();
}

std::string dispatcherCodes(Context& context) {
    Problems problems;
    std::vector<PinProperties> pins;
    std::string problem;
    if (!learnPins(context, pins, problem)) return problem;
    CheckHost host;
    host.pinCount = static_cast<int32_t>(pins.size());
    const std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host);
    if (!instance) return "makeModule(0, 1) answered null";

    // Judges a dispatcher call that has already been made: the call is an argument, so it runs
    // first and host.requests holds what it asked. Clearing at the end gives the next call an
    // empty record.
    auto expectQuiet = [&](const std::string& call, int32_t answer, int32_t expected) {
        if (answer != expected)
            problems.add(call + " answered " + std::to_string(answer) + ", not " + std::to_string(expected));
        if (!host.requests.empty()) problems.add(call + " asked the host something");
        host.clear();
    };
    // Sample rate and block size may come before open as well as after.
    expectQuiet("code 2 before open", instance->dispatch(dispatchSetSampleRate, 0, 96000, 0, 48000.0f), 0);
    expectQuiet("code 3 before open", instance->dispatch(dispatchSetBlockSize, 0, 256, 0, 22050.0f), 0);
    const int32_t opened = instance->open();
    if (opened != 0) problems.add("open answered " + std::to_string(opened));
    // Open may ask the host for things; left in place, those requests would be reported against
    // code 2.
    host.clear();
    expectQuiet("code 2", instance->dispatch(dispatchSetSampleRate, 0, 0, 0, 44100.0f), 0);
    expectQuiet("code 3", instance->dispatch(dispatchSetBlockSize, 0, 64), 0);
    // Goes one past the last pin on purpose. With two pins, indexes 0 and 1 must answer 1 and
    // index 2 must answer 0.
    for (int32_t index = 0; index <= host.pinCount; ++index) {
        // A fresh record in each round, so nothing is left over from the pin before.
        PinProperties record = filledRecord(0);
        expectQuiet("code 6 for pin " + std::to_string(index), instance->describePin(index, record),
                    index < host.pinCount ? 1 : 0);
    }
    // 8 and 12 are hooks a module may give a meaning; only their answer is fixed.
    for (int32_t code : {8, 12}) {
        const int32_t answer = instance->dispatch(code, 1, 2, 0, 0.5f);
        if (answer != 0) problems.add("code " + std::to_string(code) + " answered " + std::to_string(answer));
        // These two codes may ask the host something. It is dropped here so that the codes below
        // are not blamed for it.
        host.clear();
    }
    // These codes must answer 0 and ask nothing, the ends of the int32_t range included. 2, 3, 6,
    // 8 and 12 are absent because they were judged above.
    for (int32_t code : {4, 5, 7, 9, 10, 11, 13, 14, 15, 16, 100, 0x7FFFFFFF, INT32_MIN, -1, -2})
        expectQuiet("code " + std::to_string(code), instance->dispatch(code, 1, 2, 0, 0.5f), 0);
    const int32_t closed = instance->close();
    if (closed != 1) problems.add("close answered " + std::to_string(closed));
    return problems.text();
}

std::string unknownEventTypes(Context& context) {
    Problems problems;
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return problem;
    for (int32_t type : {1, 3, 4, 5, 6, 7, 20, 22, 100, -1, INT32_MIN, INT32_MAX}) {
        // The other fields stay the same for every type, so a difference in outcome comes from the
        // type alone.
        const std::string wrote = deliverGuarded(*instance.instance, ModuleEvent{5000, type, 0x00403C90, 7, 1});
        if (!wrote.empty()) problems.add("type " + std::to_string(type) + ": " + wrote);
        if (!instance.host.requests.empty()) problems.add("type " + std::to_string(type) + " asked the host something");
        // Keeps the requests of one type from being reported again under the next.
        instance.host.clear();
    }
    const int32_t closed = instance.close();
    if (closed != 1) problems.add("close answered " + std::to_string(closed));
    return problems.text();
}

namespace {

// The routine a run-routine event carries: it notes what it ran on.
struct RoutineRuns {
    int count = 0;
    void* object = nullptr;
    // Starts true and is only ever and-ed, so a single run outside a call leaves it false. With no
    // run at all it stays true, and the count reports that case.
    bool insideCall = true;
};
// Kept outside the check because the event carries a bare function address: noteRoutine is handed
// the object and nothing else through which it could reach a local variable.
RoutineRuns routineRuns;

// The signature and MODULE_CDECL have to stay as the module expects them. The address travels as
// an integer, so the compiler cannot notice a mismatch.
void MODULE_CDECL noteRoutine(void* object) {
    ++routineRuns.count;
    routineRuns.object = object;
    routineRuns.insideCall = routineRuns.insideCall && Instance::beingCalled();
}

}  // namespace

std::string runRoutineEvents(Context& context) {
    Problems problems;
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return problem;
    // Taken once after open, so all three events must hand their routine the same object.
    void* const object = instance.instance->binding()->moduleObject;
    for (int event = 1; event <= 3; ++event) {
        const std::string where = "run-routine event " + std::to_string(event);
        // Without this reset the second event would read a count of 2 and fail.
        routineRuns = RoutineRuns();
        const std::string wrote = deliverGuarded(
            *instance.instance, ModuleEvent{77, eventRunRoutine, 5, 6, reinterpret_cast<intptr_t>(&noteRoutine)});
        if (!wrote.empty()) problems.add(where + ": " + wrote);
        // The object is compared only after exactly one run. When the routine did not run it is
        // still null, and a mismatch would only repeat the first finding.
        if (routineRuns.count != 1)
            problems.add(where + " ran its routine " + std::to_string(routineRuns.count) + " times, not once");
        else if (routineRuns.object != object)
            problems.add(where + " ran its routine on another object than moduleObject");
        if (!routineRuns.insideCall) problems.add(where + " ran its routine outside the call");
        if (!instance.host.requests.empty()) problems.add(where + " asked the host something");
        instance.host.clear();
    }
    const int32_t closed = instance.close();
    if (closed != 1) problems.add("close answered " + std::to_string(closed));
    return problems.text();
}

namespace {

// The messages as a format 0 file, one a tick, that `semhost run` plays
// through the module again; answers what to add to the reason.
std::string saveMessages(const Context& context, const char* check, const std::vector<uint32_t>& words) {
    smf::Writer writer(0, 480, 1);
    // tick moves on only for words that are written, so skipped ones leave no gap: channel,
    // system, channel goes out at ticks 0 and 1, with left at 1.
    uint32_t tick = 0, left = 0;
    for (const uint32_t word : words) {
        if (!smf::isChannelWord(word)) {
            ++left;
            continue;
        }
        writer.channel(0, tick++, word);
    }
    writer.endAt(0, tick);
    const std::string path = context.saveFailing + "/" + savedMessagesName(check, context.seed);
    // The finding exists before the file does. A failure to write becomes part of the reason,
    // instead of an exception that would lose the finding.
    try {
        OutputFile::open(path, context.path).commit(writer.bytes());
    } catch (const std::exception& error) {
        return "; the messages could not be saved: " + std::string(error.what());
    }
    // Counts the left-out words too, so the numbers agree with those in the reason and not with
    // the number of events in the file.
    return "; messages 1 to " + std::to_string(words.size()) + " saved in " + path +
           (left ? " (" + std::to_string(left) + (left == 1 ? " system message" : " system messages") +
                       " left out: no file plays one)"
                 : "") +
           " for semhost run " + context.path + " " + path + " OUT.mid --trace";
}

}  // namespace

std::string midiEvents(Context& context) {
    Problems problems;
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return problem;
    // One generator serves both halves of the check, so the 100 later messages depend on the draws
    // made for the first 3000.
    Random random(context.seed);
    const size_t total = 3000;
    std::vector<uint32_t> delivered;
    size_t firstFailing = 0;
    for (size_t number = 1; number <= total; ++number) {
        // Each draw is a statement of its own, which fixes their order. Moving or adding one
        // changes the messages that a given seed produces.
        const uint32_t word = randomMessage(random);
        const uint32_t clock = random.word();
        const int32_t secondValue = static_cast<int32_t>(random.word());
        const std::string where = numberedMessage(number, total, word, clock);
        // Stored before delivery, so that the list already holds the message if it turns out to be
        // the failing one.
        delivered.push_back(word);
        deliverJudged(*instance.instance, instance.pins, where, clock, word, secondValue, problems);
        // A message answered later, from the processing routine, has lost its clock.
        instance.host.clear();
        instance.instance->process();
        if (!instance.host.sent().empty()) problems.add("after " + where + " the processing routine sent");
        // The loop goes on after a failure and problems stays non-empty, so only the first number
        // is kept. Counting from 1 leaves 0 free to mean none.
        if (problems.any() && !firstFailing) firstFailing = number;
    }
    if (instance.host.outsideCalls) problems.add("a request came after the last MIDI event returned");
    instance.close();
    std::string saved;
    // A finding from the outside-call test alone leaves firstFailing at 0, and then no file is
    // written.
    if (firstFailing && !context.saveFailing.empty()) {
        // What came before may have led the module to the failure, so it is kept as well: a
        // failure at 17 keeps messages 1 to 17.
        delivered.resize(firstFailing);
        saved = saveMessages(context, "MIDI events", delivered);
    }

    // A host may hold more pins than the module describes (each one an
    // automatic duplicate of the last, when it has the flag); events never
    // go to a pin it does not hold, and what the module sends goes to pins
    // the host holds.
    const int32_t described = static_cast<int32_t>(instance.pins.size());
    const int32_t more = described + 3;
    OpenInstance held;
    if (!held.open(context, problem, more)) return problem;
    for (size_t number = 1; number <= 100; ++number) {
        const uint32_t word = randomMessage(random);
        const uint32_t clock = random.word();
        deliverJudged(*held.instance, held.pins,
                      std::to_string(more) + " pins held, " + numberedMessage(number, 100, word, clock), clock, word, 0,
                      problems);
    }
    held.close();
    // The saved file covers the first half only; findings with more pins held add their text but
    // no messages.
    return problems.text() + saved;
}

namespace {

// Whether the host may hold more pins than described, each one a copy of the
// last description.
bool duplicatesLast(const std::vector<PinProperties>& pins) {
    // The empty test has to come first, because back() on an empty vector is undefined.
    return !pins.empty() && (pins.back().flags & pinFlagAutoDuplicate);
}

}  // namespace

std::string pinStatusEvents(Context& context) {
    Problems problems;
    std::vector<PinProperties> described;
    std::string problem;
    if (!learnPins(context, described, problem)) return problem;
    // The pins described; and, when the last is duplicated automatically,
    // three duplicates more, which the host may tell of changes too.
    std::vector<int32_t> counts = {static_cast<int32_t>(described.size())};
    // Two described pins give rounds with 2 and 5 pins, or with 2 alone when the flag is not set.
    if (duplicatesLast(described)) counts.push_back(counts.front() + 3);
    for (const int32_t count : counts) {
        OpenInstance instance;
        if (!instance.open(context, problem, count)) return problem;
        CheckHost& host = instance.host;
        for (int32_t pin = 0; pin < count; ++pin) {
            // Duplicates past the descriptions have no record to read here, so they get the events
            // without a value written first.
            if (size_t(pin) < instance.pins.size()) {
                const PinDescription description = readPinDescription(instance.pins[size_t(pin)], pin);
                // The host writes the pin's value before it tells of the change.
                if (description.isSetting() && description.choiceList.usable())
                    description.writeSetting(description.choiceList.choices.back().value);
            }
            for (int32_t status : {0, 1, 2, -1}) {
                // The count is named only in the round with duplicates, where the same pin numbers
                // come up a second time.
                const std::string where =
                    pinText(pin) + " status " + std::to_string(status) +
                    (count > int32_t(described.size()) ? " (" + std::to_string(count) + " pins held)" : "");
                host.clear();
                const std::string wrote =
                    deliverGuarded(*instance.instance, ModuleEvent{0, eventPinStatus, status, 0, pin});
                if (!wrote.empty()) problems.add(where + ": " + wrote);
                for (const Request& request : host.requests) {
                    // Asking for the clock and sending MIDI are the only requests accepted in
                    // answer to a status. The first other one ends the search, so an event adds at
                    // most one such finding.
                    if (request.code != requestGetClock && request.code != requestSendMidi) {
                        problems.add(where + ": request " + std::to_string(request.code));
                        break;
                    }
                }
                // A status event has no clock: what it sends takes the host's.
                for (const SentMidi& sent : host.sent()) {
                    const std::string wrong = sendProblem(sent, instance.pins, host, nullptr);
                    if (!wrong.empty()) {
                        problems.add(where + ": " + wrong);
                        break;
                    }
                }
            }
        }
        instance.close();
    }
    return problems.text();
}

}  // namespace semhost::validate
