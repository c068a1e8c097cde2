/*
 * Holds the checks that validate runs on a module library. A check drives the module through a
 * recording host, compares the requests and answers with what is expected, and returns an empty
 * text when it passed or the problems it found. allChecks pairs the check functions with titles
 * and needs; unmetNeed says why a check can't apply, and Context::load must have filled the
 * library and its entry pointers first. The usual path is to learn the pin count, set it in the
 * host, open the instance, clear the recorded requests, then act and compare. The Tavrel checks
 * also carry a model of the module's rule and compare it with what left. Random input comes from
 * context.seed, and the reload checks replace the library inside the shared Context.
 */
#include "host/semhost/validate_checks.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "host/binding.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"

namespace semhost::validate {

namespace {

// unmetNeed compares this with the module's identifier in full, so a longer or differently spelled
// identifier does not meet Need::tavrel.
const char* const tavrelIdentifier = "ORVEK Tavrel";

// ---------------------------------------------------------------------------
// Helpers

// Collects what a check finds; shows the first few.
class Problems {
public:
    // Takes every problem; the cut to three happens in text(), so that the number left out can be
    // told.
    void add(const std::string& problem) { list_.push_back(problem); }
    bool any() const { return !list_.empty(); }
    // With nothing collected the result is empty, which is what the checks return for a pass. Five
    // problems a to e read "a; b; c; and 2 more".
    std::string text() const {
        std::string result;
        const size_t shown = std::min<size_t>(list_.size(), 3);
        for (size_t i = 0; i < shown; ++i) result += (i ? "; " : "") + list_[i];
        if (list_.size() > shown) result += "; and " + std::to_string(list_.size() - shown) + " more";
        return result;
    }

private:
    std::vector<std::string> list_;
};

// A recording host whose every getClock answer is a clock not given before,
// so that a send can be traced to the request it took its clock from.
struct CheckHost : RecordingHost {
    CheckHost() {
        // A step of 1 makes successive answers differ, and the start at 65536 keeps them apart
        // from 0 and from the small fixed clocks some checks deliver, such as 77.
        clock = 0x10000;
        clockStep = 1;
    }
};

// The engine's raw output is the same everywhere, unlike the distributions.
class Random {
public:
    // The same seed gives the same run of words, so a failing message comes up again when the
    // check is run with that seed.
    explicit Random(uint32_t seed) : engine_(seed) {}
    // The engine's result type may be wider than 32 bits, but its values fit in 32, so the cast
    // loses nothing.
    uint32_t word() { return static_cast<uint32_t>(engine_()); }
    // The bound must not be 0. A remainder leans a little to low values when the bound is no power
    // of two: below(7) gives 0 to 3 one time more than 4 to 6 over all 2^32 words, which does not
    // matter here.
    uint32_t below(uint32_t bound) { return word() % bound; }

private:
    std::mt19937 engine_;
};

// A MIDI message is packed with its status byte lowest, then the first and the second data byte:
// 0x00403C90 is a note on (0x90) on wire channel 0, key 0x3C, velocity 0x40. The kind is the upper
// half of the status byte.
constexpr uint32_t kindProgramChange = 0xC0;
// For this kind the low four bits select the system message and are no channel.
constexpr uint32_t kindSystem = 0xF0;

// Drops the channel and everything above the status byte, so 0x000005C3 gives 0xC0.
uint32_t kindOf(uint32_t word) { return word & 0xF0; }
bool isProgramChange(uint32_t word) { return kindOf(word) == kindProgramChange; }
// Channel counts from 0 to 15 as on the wire. programChange(3, 7) is 0xC0 + 3 + 0x700 = 0x07C3; a
// channel above 15 would carry into the kind.
uint32_t programChange(uint32_t channel, uint32_t program) { return kindProgramChange + channel + (program << 8); }

// A well-formed message of any kind, with nothing in bits 24 to 31.
uint32_t randomMessage(Random& random) {
    // System messages are missing from this list because the line below draws them on its own.
    static const uint32_t kinds[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
    // About one message in sixteen is a system message. The data bytes stay below 128, as MIDI
    // data bytes must.
    if (random.below(16) == 0) return (0xF0 + random.below(16)) | random.below(128) << 8 | random.below(128) << 16;
    const uint32_t kind = kinds[random.below(7)];
    const uint32_t first = random.below(128);
    // Program change and channel pressure have a single data byte, so their second one stays 0.
    const uint32_t second = kind == 0xC0 || kind == 0xD0 ? 0 : random.below(128);
    // Kind 0x90, channel 2, first 60 and second 64 give 0x00403C92.
    return kind | random.below(16) | first << 8 | second << 16;
}

// The number counts from 1. Together with the seed it finds the message again, since the word and
// the clock are drawn afresh for each number.
std::string messageText(size_t number, size_t total, uint32_t word, uint32_t clock) {
    return "message " + std::to_string(number) + " of " + std::to_string(total) + " (" + hexWord(word) + " at clock " +
           std::to_string(clock) + ")";
}

// Read as info and run read it, so that what validate passes the host accepts.
bool parseChoiceList(const std::string& text, std::vector<Choice>& choices, std::string& error) {
    // The qualifier is needed: this function hides the one of the same name in the outer
    // namespace.
    ChoiceList list = semhost::parseChoiceList(text);
    // The caller's list is replaced even when there is a problem, so callers look at the answer
    // before they use the choices.
    choices = std::move(list.choices);
    error = std::move(list.problem);
    return error.empty();
}

// Compares the label exactly and answers the first entry that has it, or null. The pointer leads
// into the given vector and ends with it or with its next change.
const Choice* choiceLabelled(const std::vector<Choice>& choices, const std::string& label) {
    for (const Choice& choice : choices)
        if (choice.label == label) return &choice;
    return nullptr;
}

// Filled by memset, not member by member, because the checks compare whole records with memcmp and
// so need the padding to hold the pattern too.
PinProperties filledRecord(unsigned char fill) {
    PinProperties record;
    std::memset(&record, fill, sizeof record);
    return record;
}

// Drops the verdict of readModuleText. A caller that must tell an unreadable text from a readable
// one calls readModuleText itself.
std::string readableText(const void* address, std::size_t limit = textLimit) {
    return readModuleText(address, limit).bytes;
}

// One instance, created and described through its own host, to learn the
// layout before a check starts.
// Any answer but 0 counts as a pin here, as a lenient host takes it: "pin
// descriptions" reports it, and the other checks still see the pins.
bool learnPins(Context& context, std::vector<PinProperties>& pins, std::string& problem) {
    // Declared before the instance and so destroyed after it, because the instance keeps using
    // this host.
    CheckHost host;
    const std::unique_ptr<Instance> instance = Instance::make(context.makeModule, host);
    if (!instance) {
        problem = "makeModule(0, 1) answered null";
        return false;
    }
    // The records are copied out, but the Instance object ends with this function. Callers
    // therefore use the number, type and direction of the pins and do not follow the variable
    // pointers.
    pins = instance->describePins();
    return true;
}

std::string pinText(int32_t index) { return "pin " + std::to_string(index); }

// An instance opened with as many pins as the module describes, its requests
// at open forgotten.
struct OpenInstance {
    // Must stay in front of the instance: members are destroyed in reverse order, and the host has
    // to outlive the instance made with it.
    CheckHost host;
    std::unique_ptr<Instance> instance;
    std::vector<PinProperties> pins;

    // On false the problem is set and there is no instance, so the caller must return without
    // touching it.
    bool open(Context& context, std::string& problem) {
        instance = Instance::make(context.makeModule, host);
        if (!instance) {
            problem = "makeModule(0, 1) answered null";
            return false;
        }
        // Its own descriptions: the variables are this instance's.
        pins = instance->describePins();
        // Has to be set before open, since the module asks for the pin count while it opens and
        // builds its pins by the answer.
        host.pinCount = static_cast<int32_t>(pins.size());
        instance->open();
        host.clear();
        return true;
    }
    // Passes on the module's own answer; 1 is what the checks that look at it expect.
    int32_t close() { return instance->close(); }
};

// Delivers one message and checks that it left once, on pin 1, with its clock,
// and that nothing else was asked. Answers the word that left.
bool forwardOnce(Instance& instance, uint32_t clock, uint32_t word, int32_t secondValue, uint32_t& out,
                 std::string& problem) {
    // Holds just for instances made with a RecordingHost. The plain Host of
    // creationWithoutCallback must not come here.
    RecordingHost& host = static_cast<RecordingHost&>(instance.host());
    // What earlier calls left behind would otherwise be counted as requests of this delivery.
    host.clear();
    instance.deliverMidi(clock, word, secondValue);
    const std::vector<SentMidi> sent = host.sent();
    if (sent.size() != 1) {
        problem = "left " + std::to_string(sent.size()) + " times";
        return false;
    }
    // The send is itself a request, so one is the expected number. At this point there was exactly
    // one send, so three requests read as "2 other requests".
    if (host.requests.size() != 1) {
        problem = "came with " + std::to_string(host.requests.size() - 1) + " other requests";
        return false;
    }
    // Pin 1 is the MIDI output: Need::midiPins is met when pin 0 is a MIDI input and pin 1 a MIDI
    // output.
    if (sent[0].pin != 1) {
        problem = "left on pin " + std::to_string(sent[0].pin) + ", not pin 1";
        return false;
    }
    if (sent[0].clock != clock) {
        problem = "left with clock " + std::to_string(sent[0].clock);
        return false;
    }
    // Written on success alone. After false the caller has the problem text and must not read the
    // word.
    out = sent[0].word;
    return true;
}

// What may change of a message on its way through any pass-through module:
// only the program of a program change.
bool passedThrough(uint32_t in, uint32_t out) {
    // The mask leaves out bits 8 to 15, where the program stands. 0x05C0 may leave as 0x0AC0 but
    // not as 0x05C1, which has another channel; for other kinds all 32 bits must be equal.
    return isProgramChange(in) ? (out & 0xFFFF00FF) == (in & 0xFFFF00FF) : out == in;
}

// ---------------------------------------------------------------------------
// Exports and properties

std::string exportsByName(Context& context) {
    Problems problems;
    // Asks the library itself and not the pointers in the context, because this check has no need
    // and so also runs when an export is lacking.
    for (const char* name : {"getModuleProperties", "makeModule"})
        if (!context.library->symbol(name)) problems.add(std::string("no export ") + name);
    return problems.text();
}

std::string exportsByOrdinal(Context& context) {
    Problems problems;
    // The pairs tie each ordinal to the name that must lead to the same function.
    const struct {
        unsigned ordinal;
        const char* name;
    } exports[] = {{1, "getModuleProperties"}, {2, "makeModule"}};
    for (const auto& expected : exports) {
        // An ordinal that exists is not enough: its address is compared with that of the named
        // export, so two swapped ordinals are found as well.
        void* byOrdinal = context.library->ordinal(expected.ordinal);
        if (!byOrdinal)
            problems.add("no ordinal " + std::to_string(expected.ordinal));
        else if (byOrdinal != context.library->symbol(expected.name))
            problems.add("ordinal " + std::to_string(expected.ordinal) + " is not " + expected.name);
    }
    return problems.text();
}

// The record with room behind it: the host may keep more there.
struct PropertiesBuffer {
    ModuleProperties record;
    // Eight words, 32 bytes, directly behind the record. They catch a module that writes past the
    // end of the part it knows.
    int32_t hostTail[8];
};

// Every call gives the same bytes, so a fresh buffer serves as the reference for one the module
// has seen. The pattern is not zero, so a module that clears the memory is noticed too.
PropertiesBuffer filledProperties() {
    PropertiesBuffer buffer;
    std::memset(&buffer, 0xA5, sizeof buffer);
    return buffer;
}

// Looks at the host's words one by one instead of comparing the whole record, because the module
// is meant to write the other fields at index 0.
void checkHostWords(const PropertiesBuffer& buffer, Problems& problems) {
    const PropertiesBuffer untouched = filledProperties();
    if (buffer.record.hostWord12 != untouched.record.hostWord12) problems.add("the host's word at 12 was written");
    if (buffer.record.hostWord16 != untouched.record.hostWord16) problems.add("the host's word at 16 was written");
    if (std::memcmp(buffer.hostTail, untouched.hostTail, sizeof buffer.hostTail) != 0)
        problems.add("the host's words from 24 on were written");
}

std::string propertiesOfIndexZero(Context& context) {
    Problems problems;
    PropertiesBuffer first = filledProperties();
    const int32_t answer = context.getProperties(0, &first.record);
    if (answer != 1) problems.add("answered " + std::to_string(answer) + ", not 1");
    // The message spells the number out, so it has to change together with moduleInterfaceVersion.
    if (first.record.interfaceVersion != moduleInterfaceVersion)
        problems.add("interfaceVersion is " + std::to_string(first.record.interfaceVersion) + ", not 2070");
    checkHostWords(first, problems);
    const struct {
        const char* field;
        // A pointer to member lets one loop read the same field from both records and name it in
        // the message.
        const char* const ModuleProperties::*member;
    } texts[] = {{"name", &ModuleProperties::name},
                 {"identifier", &ModuleProperties::identifier},
                 {"aboutText", &ModuleProperties::aboutText}};
    // A second call into a fresh buffer. The texts must come back at the same addresses, not
    // merely with the same content, so that a host may keep the pointers from the first call.
    PropertiesBuffer second = filledProperties();
    context.getProperties(0, &second.record);
    for (const auto& text : texts) {
        const char* address = first.record.*text.member;
        const ModuleText value = readModuleText(address);
        if (!value.isRead()) problems.add(std::string(text.field) + " " + value.problem());
        if (second.record.*text.member != address)
            problems.add(std::string(text.field) + " has another address on the second call");
    }
    return problems.text();
}

std::string propertiesOfOtherIndexes(Context& context) {
    Problems problems;
    // The indexes next to the valid one, then negative and extreme ones, which find a module that
    // tests the index from one side only.
    for (int32_t index : {1, 2, -1, 1000, INT32_MAX, INT32_MIN}) {
        const std::string where = "index " + std::to_string(index);
        PropertiesBuffer buffer = filledProperties();
        const int32_t answer = context.getProperties(index, &buffer.record);
        if (answer != 0) problems.add(where + " answered " + std::to_string(answer) + ", not 0");
        // The module must write interfaceVersion even though it answers 0 for the index.
        if (buffer.record.interfaceVersion != moduleInterfaceVersion)
            problems.add(where + ": interfaceVersion is " + std::to_string(buffer.record.interfaceVersion));
        const PropertiesBuffer untouched = filledProperties();
        // Compares the bytes in front of interfaceVersion and the tail behind the record. The
        // field itself is left out, since it has just been written; this relies on it being the
        // last one of the record.
        if (std::memcmp(&buffer.record, &untouched.record, offsetof(ModuleProperties, interfaceVersion)) != 0 ||
            std::memcmp(buffer.hostTail, untouched.hostTail, sizeof buffer.hostTail) != 0)
            problems.add(where + " wrote more than interfaceVersion");
    }
    return problems.text();
}

// ---------------------------------------------------------------------------
// Creation and the binding record

std::string refusedCreations(Context& context) {
    Problems problems;
    // One host for all rows. It is not cleared between them, so the single look at its requests
    // after the loop covers every refused creation.
    CheckHost host;
    const struct {
        // The first rows vary the index with the valid kind 1, the next ones vary the kind with
        // the valid index 0, and the last has both wrong.
        int32_t index, kind;
    } refused[] = {{1, 1}, {-1, 1}, {INT32_MIN, 1}, {0, 0}, {0, 2}, {0, -1}, {0, INT32_MAX}, {1, 0}};
    for (const auto& row : refused) {
        // Left open if it exists: closing what should not exist proves nothing.
        std::unique_ptr<Instance> instance = Instance::make(context.makeModule, host, row.index, row.kind);
        if (instance) {
            // Lets go of the instance without closing it; without this the unique_ptr would end it
            // in the usual way at the end of the round.
            instance->abandon();
            problems.add("makeModule(" + std::to_string(row.index) + ", " + std::to_string(row.kind) +
                         ") created an instance");
        }
    }
    if (!host.requests.empty()) problems.add("a refused creation asked the host something");
    return problems.text();
}

// Call this after creation and before open: the last test wants the host to have no requests yet,
// and opening makes some. The instance must have been made with a RecordingHost.
void checkRecord(const Instance& instance, Problems& problems) {
    const ModuleBinding* binding = instance.binding();
    const RecordingHost& host = static_cast<const RecordingHost&>(instance.host());
    // The bytes are compared in memory order, while the message shows them as a number: on a
    // little-endian machine a correct "LPES" reads as 0x5345504C.
    if (std::memcmp(binding, "LPES", 4) != 0) problems.add("magic is " + hexWord(uint32_t(binding->magic)));
    if (binding->version != moduleBindingVersion) problems.add("version is " + std::to_string(binding->version));
    if (binding->hostHandle != instance.hostHandle()) problems.add("hostHandle is not the one given");
    if (!binding->moduleObject) problems.add("moduleObject is null");
    // The module must keep its own object apart from the record it hands to the host.
    if (binding->moduleObject == static_cast<const void*>(binding)) problems.add("moduleObject is the record itself");
    if (binding->reserved16 != 0) problems.add("the word at 16 is not 0");
    for (int32_t word : binding->reserved32)
        if (word != 0) {
            // One message for the whole block of words, however many of them are set.
            problems.add("the words from 32 on are not 0");
            break;
        }
    // The host calls the module through these three entries, so each must be there as soon as the
    // instance exists.
    if (!binding->dispatcherEntry) problems.add("dispatcherEntry is null");
    if (!binding->processingEntry) problems.add("processingEntry is null");
    if (!binding->eventEntry) problems.add("eventEntry is null");
    if (!host.requests.empty()) problems.add("creation asked the host something");
}

std::string bindingRecord(Context& context) {
    Problems problems;
    // Two hosts, so that a request made during one creation is charged to the right instance.
    CheckHost firstHost, secondHost;
    const std::unique_ptr<Instance> first = Instance::make(context.makeModule, firstHost);
    const std::unique_ptr<Instance> second = Instance::make(context.makeModule, secondHost);
    if (!first || !second) return "makeModule(0, 1) answered null";
    checkRecord(*first, problems);
    checkRecord(*second, problems);
    // Both instances are alive here. A module that hands out one static record, or builds on one
    // static object, therefore shows equal addresses.
    if (first->binding() == second->binding()) problems.add("two creations answered the same record");
    if (first->binding()->moduleObject == second->binding()->moduleObject)
        problems.add("two instances share one module object");
    // Neither instance was opened, and close has to answer 1 all the same.
    for (Instance* instance : {first.get(), second.get()}) {
        const int32_t answer = instance->close();
        if (answer != 1) problems.add("close answered " + std::to_string(answer) + ", not 1");
    }
    return problems.text();
}

std::string creationWithoutCallback(Context& context) {
    Problems problems;
    const intptr_t handle = 0x4B1D;
    // A plain Host that records nothing, because the module gets no callback through which it
    // could ask.
    Host none;
    // The function given to create ignores the callback and handle it is offered and passes null
    // and a handle of its own. That is why the record is compared with this handle below and not
    // with instance->hostHandle().
    const std::unique_ptr<Instance> instance = Instance::create(
        none, [&](HostCallback, intptr_t) { return context.makeModule(0, moduleKindInstance, nullptr, handle); });
    if (!instance) return "makeModule with a null callback answered null";
    if (instance->binding()->hostHandle != handle) problems.add("hostHandle is not the one given");
    // Every request answers 0 now, the pin count included: open builds no pin.
    if (instance->open() != 0) problems.add("open answered nonzero");
    // The processing routine has to cope with an instance that has no pins and no way to reach the
    // host.
    for (int i = 0; i < 3; ++i) instance->process();
    const int32_t answer = instance->close();
    if (answer != 1) problems.add("close answered " + std::to_string(answer) + ", not 1");
    return problems.text();
}

// ---------------------------------------------------------------------------
// Pin descriptions

void checkEnumPin(const std::string& where, const PinProperties& record, Problems& problems) {
    // Choice lists have a limit of their own, apart from the one for ordinary texts.
    const ModuleText list = readModuleText(record.choiceList, choiceListLimit);
    if (!list.isRead()) {
        // A null list gets its own wording; the general problem text is for a list that exists but
        // can't be read.
        problems.add(where + (record.choiceList ? " choice list " + list.problem() : " has no choice list"));
        return;
    }
    std::vector<Choice> choices;
    std::string error;
    if (!parseChoiceList(list.bytes, choices, error)) {
        problems.add(where + " choice list: " + error);
        return;
    }
    // A default is optional, so a pin without one is complete at this point.
    if (!record.defaultText) return;
    const ModuleText defaultText = readModuleText(record.defaultText);
    if (!defaultText.isRead()) {
        problems.add(where + " default " + defaultText.problem());
        return;
    }
    // The value is turned into text and compared as text, so the default must be written in plain
    // decimal: for the value 7, "7" is listed but "07" and " 7" are not.
    const bool listed = std::any_of(choices.begin(), choices.end(), [&](const Choice& choice) {
        return std::to_string(choice.value) == defaultText.bytes;
    });
    if (!listed)
        problems.add(where + " default " + quoted(printable(defaultText.bytes)) + " is not a value of its list");
}

std::string pinDescriptions(Context& context) {
    Problems problems;
    CheckHost host;
    const std::unique_ptr<Instance> instance = Instance::make(context.makeModule, host);
    if (!instance) return "makeModule(0, 1) answered null";
    int32_t index = 0;
    // Goes on until the first answer of 0, which marks the end of the pins. pinLimit stops the
    // loop for a module that goes on accepting indexes.
    for (; index < pinLimit; ++index) {
        const std::string where = pinText(index);
        // Two records for the same pin: in the zeroed one, a field the module left alone reads as
        // 0 or null; in the patterned one, such a field still holds the pattern. The content is
        // judged from the first, the writing from the second.
        PinProperties zeroed = filledRecord(0);
        PinProperties patterned = filledRecord(0x5A);
        const int32_t answer = instance->describePin(index, zeroed);
        const int32_t again = instance->describePin(index, patterned);
        if (answer != 0 && answer != 1) problems.add(where + " answered " + std::to_string(answer) + ", not 0 or 1");
        // The answer may not depend on what the record held before the call.
        if (again != answer)
            problems.add(where + " answered " + std::to_string(answer) + ", then " + std::to_string(again));
        if (answer == 0) {
            // Just the patterned record is compared: in the zeroed one, zeros written by the
            // module would go unseen.
            const PinProperties untouched = filledRecord(0x5A);
            if (std::memcmp(&patterned, &untouched, sizeof patterned) != 0)
                problems.add(where + " answered 0 but wrote");
            break;
        }
        const ModuleText name = readModuleText(zeroed.name);
        if (!zeroed.name)
            problems.add(where + " has no name");
        else if (!name.isRead())
            problems.add(where + " name " + name.problem());
        if (zeroed.direction != pinDirectionInput && zeroed.direction != pinDirectionOutput)
            problems.add(where + " direction is " + std::to_string(zeroed.direction));
        // The reserved word need not have a certain value, it must be left as it was; hence the
        // comparison with the pattern and not with 0.
        if (patterned.reserved != filledRecord(0x5A).reserved) problems.add(where + " wrote the reserved word");
        if (zeroed.dataType == pinDataEnumValue) checkEnumPin(where, zeroed, problems);
    }
    // Reached when no index below pinLimit answered 0, since the break above leaves index smaller.
    if (index == pinLimit) problems.add("more than " + std::to_string(pinLimit) + " pins described");
    // Negative and extreme indexes, which a walk upward from 0 does not reach. -1 would slip past
    // a test that looks at the upper end alone.
    for (int32_t outside : {-1, INT32_MIN, INT32_MAX}) {
        PinProperties record = filledRecord(0x5A);
        const int32_t answer = instance->describePin(outside, record);
        const PinProperties untouched = filledRecord(0x5A);
        if (answer != 0) problems.add(pinText(outside) + " answered " + std::to_string(answer));
        if (std::memcmp(&record, &untouched, sizeof record) != 0) problems.add(pinText(outside) + " wrote the record");
    }
    // The host was not cleared since the creation, so this covers the creation and every
    // description above.
    if (!host.requests.empty()) problems.add("a description asked the host something");
    return problems.text();
}

// Two unreadable texts count as equal here; the comparison between instances is about differences,
// not about whether a text can be read.
std::string describedText(const char* address) {
    const ModuleText text = readModuleText(address);
    return text.isRead() ? text.bytes : "(unreadable)";
}

std::string descriptionsAcrossInstances(Context& context) {
    Problems problems;
    CheckHost hosts[2];
    // Both instances exist together, so that a variable shared between them shows as the same
    // address.
    const std::unique_ptr<Instance> instances[2] = {Instance::make(context.makeModule, hosts[0]),
                                                    Instance::make(context.makeModule, hosts[1])};
    if (!instances[0] || !instances[1]) return "makeModule(0, 1) answered null";
    const std::vector<PinProperties> pins[2] = {instances[0]->describePins(), instances[1]->describePins()};
    if (pins[0].size() != pins[1].size())
        problems.add("one instance describes " + std::to_string(pins[0].size()) + " pins, another " +
                     std::to_string(pins[1].size()));
    // Compares the pins both instances have; a difference in number has been reported above.
    for (size_t i = 0; i < std::min(pins[0].size(), pins[1].size()); ++i) {
        const std::string where = pinText(int32_t(i));
        const PinProperties& a = pins[0][i];
        const PinProperties& b = pins[1][i];
        if (a.direction != b.direction || a.dataType != b.dataType || a.flags != b.flags)
            problems.add(where + " has another direction, type or flags in another instance");
        // Texts are compared by content, because an instance may keep its own copy at its own
        // address.
        const struct {
            const char* field;
            const char* first;
            const char* second;
        } texts[] = {{"name", a.name, b.name},
                     {"default", a.defaultText, b.defaultText},
                     {"choice list", a.choiceList, b.choiceList}};
        // A text present in one instance and null in the other differs. Two nulls are equal and
        // are not read.
        for (const auto& text : texts)
            if (!text.first != !text.second || (text.first && describedText(text.first) != describedText(text.second)))
                problems.add(where + " " + text.field + " differs between instances");
        // Each instance needs a variable of its own, or the host would change the settings of one
        // by writing to the other.
        if (a.variable && (a.variable == b.variable)) problems.add(where + " variable is shared by two instances");
        if (!a.variable != !b.variable) problems.add(where + " has a variable in one instance only");
        // j stays below i, so each pair of pins is compared once and a pin is not compared with
        // itself.
        for (size_t j = 0; j < i; ++j)
            if (a.variable && a.variable == pins[0][j].variable)
                problems.add(where + " shares its variable with " + pinText(int32_t(j)));
        const auto* variable = static_cast<const unsigned char*>(a.variable);
        const auto* record = reinterpret_cast<const unsigned char*>(instances[0]->binding());
        // Tests whether the two bytes of a 16-bit variable overlap the record. A variable that
        // starts one byte before the record overlaps, since variable + 2 is then record + 1; one
        // that starts two bytes before just touches it and passes.
        if (variable && variable + 2 > record && variable < record + sizeof(ModuleBinding))
            problems.add(where + " variable lies inside the binding record");
    }
    return problems.text();
}

// ---------------------------------------------------------------------------
// Open, the dispatcher, events

// The requests of one open: getPinCount first and once, then only host values
// of pins below the count and at most one processRoutineChanged.
void checkOpenRequests(const std::string& where, const RecordingHost& host, int32_t count, Problems& problems) {
    const std::vector<Request>& requests = host.requests;
    // Without the pin count in first place the rest can't be judged, so the function stops here.
    if (requests.empty() || requests[0].code != requestGetPinCount) {
        problems.add(where + ": the first request is not getPinCount");
        return;
    }
    int changes = 0;
    std::vector<int32_t> valuesAsked;
    // Starts behind the first request. A second getPinCount therefore ends in the last branch and
    // is reported as a request that does not belong to open.
    for (size_t i = 1; i < requests.size(); ++i) {
        const Request& request = requests[i];
        if (request.code == requestProcessRoutineChanged) {
            ++changes;
        } else if (request.code == requestGetPinHostValue) {
            // A host value may be asked for pins the host really has, which are those below its
            // count and not those the module describes.
            if (request.index < 0 || request.index >= count)
                problems.add(where + ": getPinHostValue for pin " + std::to_string(request.index));
            else if (std::count(valuesAsked.begin(), valuesAsked.end(), request.index))
                problems.add(where + ": getPinHostValue twice for pin " + std::to_string(request.index));
            // Kept for the test above, which finds a pin asked for a second time.
            valuesAsked.push_back(request.index);
        } else {
            problems.add(where + ": request " + std::to_string(request.code) + " during open");
        }
    }
    // None is fine as well: a module whose routine stays the same has nothing to tell.
    if (changes > 1) problems.add(where + ": processRoutineChanged " + std::to_string(changes) + " times");
}

std::string openWithPinCounts(Context& context) {
    Problems problems;
    std::vector<PinProperties> pins;
    std::string problem;
    if (!learnPins(context, pins, problem)) return problem;
    const int32_t described = static_cast<int32_t>(pins.size());
    // None, too few, exactly as many and three more than described. A module with two pins gives
    // 0, 1, 2, 2, 5, which becomes 0, 1, 2, 5; the sort must come first because unique drops equal
    // neighbours only.
    std::vector<int32_t> counts = {0, 1, 2, described, described + 3};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    for (int32_t count : counts) {
        const std::string where = "count " + std::to_string(count);
        CheckHost host;
        host.pinCount = count;
        const std::unique_ptr<Instance> instance = Instance::make(context.makeModule, host);
        if (!instance) return "makeModule(0, 1) answered null";
        // Read before open, because opening may put another routine into the record. The record is
        // read again afterwards and compared with this.
        const ProcessingEntry before = instance->binding()->processingEntry;
        const int32_t answer = instance->open();
        if (answer != 0) problems.add(where + ": open answered " + std::to_string(answer));
        checkOpenRequests(where, host, count, problems);
        // A host may hold the entry it read last until it is told otherwise.
        const std::vector<int32_t> codes = host.codes();
        if (instance->binding()->processingEntry != before &&
            std::find(codes.begin(), codes.end(), requestProcessRoutineChanged) == codes.end())
            problems.add(where + ": processingEntry changed without processRoutineChanged");
        // The second open and the calls of the processing routine are made when the host has at
        // least every described pin; with fewer, the instance is just opened and closed.
        if (count >= described) {
            // A second open builds a table again; the routine may stay.
            host.clear();
            instance->open();
            checkOpenRequests(where + ", second open", host, count, problems);
            for (int i = 0; i < 3; ++i) instance->process();
        }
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
    const std::unique_ptr<Instance> instance = Instance::make(context.makeModule, host);
    if (!instance) return "makeModule(0, 1) answered null";

    // The call to the module is an argument, so it has run before the body looks at the requests.
    // The host must be empty before each use, and the clear at the end keeps one noisy call from
    // being blamed on the next.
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
    // Opening rightly asks the host several things; they must not count against the first call
    // below.
    host.clear();
    expectQuiet("code 2", instance->dispatch(dispatchSetSampleRate, 0, 0, 0, 44100.0f), 0);
    expectQuiet("code 3", instance->dispatch(dispatchSetBlockSize, 0, 64), 0);
    // Goes one past the last pin on purpose. With three pins, indexes 0 to 2 must answer 1 and
    // index 3 must answer 0.
    for (int32_t index = 0; index <= host.pinCount; ++index) {
        PinProperties record = filledRecord(0);
        expectQuiet("code 6 for pin " + std::to_string(index), instance->describePin(index, record),
                    index < host.pinCount ? 1 : 0);
    }
    // 8 and 12 are hooks a module may give a meaning; only their answer is fixed.
    for (int32_t code : {8, 12}) {
        const int32_t answer = instance->dispatch(code, 1, 2, 0, 0.5f);
        if (answer != 0) problems.add("code " + std::to_string(code) + " answered " + std::to_string(answer));
        // Requests made by these hooks are dropped unjudged.
        host.clear();
    }
    // Codes the steps above do not use. The negative and extreme ones find a module that looks the
    // code up in a table without testing its range.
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
        // The event carries a word that reads as a note on. A module that fails to look at the
        // type would send it on, and the request would show.
        instance.instance->deliver(ModuleEvent{5000, type, 0x00403C90, 7, 1});
        if (!instance.host.requests.empty()) problems.add("type " + std::to_string(type) + " asked the host something");
        instance.host.clear();
    }
    const int32_t closed = instance.close();
    if (closed != 1) problems.add("close answered " + std::to_string(closed));
    return problems.text();
}

std::string midiPassThrough(Context& context) {
    Problems problems;
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return problem;
    Random random(context.seed);
    const size_t total = 3000;
    for (size_t number = 1; number <= total; ++number) {
        // Word, clock and second value are drawn in separate statements, which fixes their order.
        // Another order would give other messages for the same seed.
        const uint32_t word = randomMessage(random);
        const uint32_t clock = random.word();
        const int32_t secondValue = static_cast<int32_t>(random.word());
        uint32_t out = 0;
        // forwardOnce sets the problem anew whenever it answers false, so the one string serves
        // the whole loop.
        if (!forwardOnce(*instance.instance, clock, word, secondValue, out, problem))
            problems.add(messageText(number, total, word, clock) + " " + problem);
        else if (!passedThrough(word, out))
            problems.add(messageText(number, total, word, clock) + " left as " + hexWord(out));
    }
    instance.close();
    return problems.text();
}

std::string pinStatusEvents(Context& context) {
    Problems problems;
    OpenInstance instance;
    std::string problem;
    if (!instance.open(context, problem)) return problem;
    RecordingHost& host = instance.host;
    const int32_t count = static_cast<int32_t>(instance.pins.size());
    // Every described pin gets its turn, including those that carry no setting.
    for (int32_t pin = 0; pin < count; ++pin) {
        const PinProperties& description = instance.pins[size_t(pin)];
        std::vector<Choice> choices;
        std::string error;
        // The host writes the pin's value before it tells of the change.
        if (description.dataType == pinDataEnumValue && description.variable &&
            parseChoiceList(readableText(description.choiceList, choiceListLimit), choices, error))
            *static_cast<int16_t*>(description.variable) = static_cast<int16_t>(choices.back().value);
        // Which statuses a module reacts to is left open: making no request passes as well as
        // sending something.
        for (int32_t status : {0, 1, 2, -1}) {
            const std::string where = pinText(pin) + " status " + std::to_string(status);
            host.clear();
            instance.instance->deliverPinStatus(pin, status);
            // A module may ask the clock and send MIDI in answer to a status; the first request of
            // another sort is reported and ends the look at this event.
            for (const Request& request : host.requests) {
                if (request.code != requestGetClock && request.code != requestSendMidi) {
                    problems.add(where + ": request " + std::to_string(request.code));
                    break;
                }
            }
            // The pin must be one the host has. Which messages are sent is left to the module
            // here; expectResend judges them for Tavrel.
            for (const SentMidi& sent : host.sent()) {
                if (sent.pin < 0 || sent.pin >= count)
                    problems.add(where + ": sent on pin " + std::to_string(sent.pin));
                // A status event has no clock: what it sends takes the host's.
                if (std::find(host.clocksGiven.begin(), host.clocksGiven.end(), sent.clock) == host.clocksGiven.end()) {
                    problems.add(where + ": sent with clock " + std::to_string(sent.clock) +
                                 ", not an answer of getClock");
                    break;
                }
            }
        }
    }
    instance.close();
    return problems.text();
}

// ---------------------------------------------------------------------------
// Many instances, many cycles, reloads

std::string manyInstances(Context& context) {
    Problems problems;
    std::vector<PinProperties> pins;
    std::string problem;
    if (!learnPins(context, pins, problem)) return problem;
    // The check runs for modules without MIDI pins too, so the question is asked here and not in
    // the table. An empty answer means the pins are there.
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    const size_t instances = 64, perInstance = 40;
    // Held by pointer so that a host keeps its address while the vector grows, as its instance
    // goes on using it. Declared before the modules, so the hosts are destroyed after them.
    std::vector<std::unique_ptr<CheckHost>> hosts;
    std::vector<std::unique_ptr<Instance>> modules;
    for (size_t i = 0; i < instances; ++i) {
        hosts.push_back(std::make_unique<CheckHost>());
        hosts.back()->pinCount = static_cast<int32_t>(pins.size());
        modules.push_back(Instance::make(context.makeModule, *hosts.back()));
        if (!modules.back()) return "instance " + std::to_string(i) + ": makeModule(0, 1) answered null";
        modules.back()->open();
        hosts.back()->clear();
    }
    // Each pair is compared once, 64 * 63 / 2 = 2016 in all, while all the instances are alive.
    for (size_t i = 0; i < instances; ++i)
        for (size_t j = 0; j < i; ++j)
            if (modules[i]->binding() == modules[j]->binding() ||
                modules[i]->binding()->moduleObject == modules[j]->binding()->moduleObject)
                problems.add("instances " + std::to_string(j) + " and " + std::to_string(i) + " share a record");

    Random random(context.seed);
    if (midi) {
        struct Delivered {
            uint32_t clock, word;
        };
        // What was delivered to each instance, in order; the hosts keep what was sent, and the two
        // are compared at the end.
        std::vector<std::vector<Delivered>> streams(instances);
        // 64 * 40 = 2560 deliveries in mixed order, so that state shared between instances would
        // put messages in the wrong place.
        for (size_t step = 0; step < instances * perInstance; ++step) {
            // A full stream passes its turn to the next one, from 63 on to 0. The search ends
            // because before the last delivery some stream still has room.
            size_t target = random.below(uint32_t(instances));
            while (streams[target].size() == perInstance) target = (target + 1) % instances;
            // Braces evaluate from left to right, so the clock is drawn before the word, in the
            // order of the struct's members.
            const Delivered message{random.word(), randomMessage(random)};
            streams[target].push_back(message);
            modules[target]->deliverMidi(message.clock, message.word);
        }
        for (size_t i = 0; i < instances; ++i) {
            const std::vector<SentMidi> sent = hosts[i]->sent();
            const std::string where = "instance " + std::to_string(i);
            if (sent.size() != perInstance) {
                problems.add(where + " sent " + std::to_string(sent.size()) + " messages for its " +
                             std::to_string(perInstance));
                // With a message missing or doubled the positions no longer match, so comparing
                // one by one would just add noise.
                continue;
            }
            // The k-th send is held against the k-th delivery: the module must keep the order as
            // well as the content.
            for (size_t k = 0; k < perInstance; ++k) {
                const Delivered& in = streams[i][k];
                if (sent[k].pin != 1 || sent[k].clock != in.clock || !passedThrough(in.word, sent[k].word)) {
                    problems.add(where + " " + messageText(k + 1, perInstance, in.word, in.clock) + " left as " +
                                 hexWord(sent[k].word) + " at clock " + std::to_string(sent[k].clock) + " on " +
                                 pinText(sent[k].pin));
                    break;
                }
            }
        }
    } else {
        // Without MIDI pins there is nothing to deliver, so the processing routine is called once
        // for each instance.
        for (const std::unique_ptr<Instance>& module : modules) module->process();
    }
    // Closed in an order of their own, not that of creation.
    std::vector<size_t> order(instances);
    for (size_t i = 0; i < instances; ++i) order[i] = i;
    // A shuffle written out by hand, since std::shuffle may give another order in another library.
    // The first round swaps place 63 with one of 0 to 63, the last swaps place 1 with 0 or 1.
    for (size_t i = instances - 1; i > 0; --i) std::swap(order[i], order[random.below(uint32_t(i + 1))]);
    for (size_t i : order) {
        // The others are still open at this point, so an instance that takes shared state down
        // with it can disturb a later close.
        const int32_t closed = modules[i]->close();
        if (closed != 1) problems.add("instance " + std::to_string(i) + ": close answered " + std::to_string(closed));
    }
    return problems.text();
}

std::string openCloseCycles(Context& context) {
    std::vector<PinProperties> pins;
    std::string problem;
    if (!learnPins(context, pins, problem)) return problem;
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    // One host serves all the cycles; what changes from cycle to cycle is the instance.
    CheckHost host;
    host.pinCount = static_cast<int32_t>(pins.size());
    for (int cycle = 1; cycle <= 1000; ++cycle) {
        const std::string where = "cycle " + std::to_string(cycle);
        const std::unique_ptr<Instance> instance = Instance::make(context.makeModule, host);
        if (!instance) return where + ": makeModule(0, 1) answered null";
        instance->open();
        instance->process();
        // A note on with velocity 64 whose key follows the cycle: cycle 1 gives 0x00400190, and
        // cycle 128 starts again at key 0.
        const uint32_t word = 0x00400090u + (uint32_t(cycle % 128) << 8);
        uint32_t out = 0;
        // This asks whether the message left once, on pin 1 and with its clock; the word itself is
        // not compared here. The cycle number serves as the clock, so an answer left over from an
        // earlier cycle would show.
        if (midi && !forwardOnce(*instance, uint32_t(cycle), word, 0, out, problem))
            return where + ": " + messageText(1, 1, word, uint32_t(cycle)) + " " + problem;
        // The check stops at the first bad cycle and names it, instead of collecting the same
        // problem up to a thousand times.
        const int32_t closed = instance->close();
        if (closed != 1) return where + ": close answered " + std::to_string(closed);
        // Keeps the requests of a thousand cycles from piling up in the shared host.
        host.clear();
    }
    return "";
}

bool identityTexts(Context& context, std::string texts[3]) {
    const Identity identity = readIdentity(context.getProperties);
    // Copies the bytes, because the module's own texts go away with the library. The three are
    // filled in even when the answer is false.
    texts[0] = identity.name.bytes;
    texts[1] = identity.identifier.bytes;
    texts[2] = identity.aboutText.bytes;
    return identity.answer == 1 && identity.name.isRead() && identity.identifier.isRead() &&
           identity.aboutText.isRead();
}

std::string libraryReloads(Context& context) {
    // The identity as copied strings, to be compared after the memory it came from has been
    // unloaded.
    std::string before[3];
    if (!identityTexts(context, before)) return "index 0 gives no readable identity";
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    for (int reload = 1; reload <= 5; ++reload) {
        const std::string where = "reload " + std::to_string(reload);
        // Must come before the load: while the library is still held, loading the same path would
        // give back the copy already in memory with its old state. No instance may be alive here,
        // as its code goes away; that of the last round ended with the loop body.
        context.library.reset();
        std::string error;
        // Also fetches the two entry pointers anew; those from before the unload must not be
        // called.
        if (!context.load(error)) return where + ": " + error;
        std::string after[3];
        if (!identityTexts(context, after)) return where + ": index 0 gives no readable identity";
        if (!std::equal(before, before + 3, after)) return where + ": the identity changed";
        std::vector<PinProperties> pins;
        std::string problem;
        if (!learnPins(context, pins, problem)) return where + ": " + problem;
        CheckHost host;
        host.pinCount = static_cast<int32_t>(pins.size());
        const std::unique_ptr<Instance> instance = Instance::make(context.makeModule, host);
        if (!instance) return where + ": makeModule(0, 1) answered null";
        Problems problems;
        // Has to come before open, since checkRecord wants a host that was asked nothing.
        checkRecord(*instance, problems);
        if (problems.any()) return where + ": " + problems.text();
        instance->open();
        checkOpenRequests(where, host, host.pinCount, problems);
        // No prefix is added here, because checkOpenRequests has already put it into its messages.
        if (problems.any()) return problems.text();
        uint32_t out = 0;
        if (midi && !forwardOnce(*instance, 77, 0x00407F90, 0, out, problem))
            return where + ": " + messageText(1, 1, 0x00407F90, 77) + " " + problem;
        const int32_t closed = instance->close();
        if (closed != 1) return where + ": close answered " + std::to_string(closed);
    }
    return "";
}

// ---------------------------------------------------------------------------
// This library's own module: "ORVEK Tavrel" remaps program changes through
// its settings pins "Channel", "Program In" and "Program Out".

struct TavrelSettings {
    // Index of the pin for each setting, with -1 for one not found yet. Both arrays follow the
    // order of settingNames.
    int32_t pins[3] = {-1, -1, -1};
    std::vector<Choice> choices[3];
};

// This order also fixes the arguments of TavrelInstance::set and the meaning of the index s
// throughout the Tavrel checks.
const char* const settingNames[3] = {"Channel", "Program In", "Program Out"};

bool findSettings(const std::vector<PinProperties>& pins, TavrelSettings& settings, std::string& problem) {
    for (int s = 0; s < 3; ++s) {
        // Pins are found by name, so their place in the module may change. The search goes on
        // after a match: of two pins with the same name the later one is kept.
        for (size_t i = 0; i < pins.size(); ++i) {
            std::string error;
            const std::string name = readableText(pins[i].name);
            if (name != settingNames[s]) continue;
            const ModuleText list = readModuleText(pins[i].choiceList, choiceListLimit);
            // All of this is needed by set, which looks labels up in the list and writes through
            // the variable.
            if (pins[i].dataType != pinDataEnumValue || !pins[i].variable || !list.isRead() ||
                !parseChoiceList(list.bytes, settings.choices[s], error)) {
                problem = quoted(name) + " is not an enum pin with a variable and a list";
                return false;
            }
            settings.pins[s] = static_cast<int32_t>(i);
        }
        if (settings.pins[s] < 0) {
            problem = std::string("no pin ") + quoted(settingNames[s]);
            return false;
        }
    }
    return true;
}

// An open Tavrel instance whose settings the host writes through the variables
// and announces with a status event, as a host does.
struct TavrelInstance : OpenInstance {
    TavrelSettings settings;
    int16_t channel = 0, programIn = 0, programOut = 0;  // as written last; creation values until then
    // The last incoming program of each channel before any remapping, 0 until one came. It models
    // what the module must remember for a resend.
    int16_t lastProgram[16] = {};

    bool start(Context& context, std::string& problem) {
        // The order matters: findSettings reads the pins that open fills in.
        return open(context, problem) && findSettings(pins, settings, problem);
    }
    // Labels as the user sees them; false when a list lacks one.
    bool set(const char* channelLabel, const char* inLabel, const char* outLabel, std::string& problem) {
        // The labels are handled one after the other, so when a later one is missing the earlier
        // settings have already been written and announced.
        const char* labels[3] = {channelLabel, inLabel, outLabel};
        int16_t* values[3] = {&channel, &programIn, &programOut};
        for (int s = 0; s < 3; ++s) {
            const Choice* choice = choiceLabelled(settings.choices[s], labels[s]);
            if (!choice) {
                problem = quoted(settingNames[s]) + " has no entry " + quoted(labels[s]);
                return false;
            }
            *values[s] = static_cast<int16_t>(choice->value);
            // The value is written through the variable first and announced by the status event
            // after it, as the module may read the variable during that event.
            const PinProperties& pin = pins[size_t(settings.pins[s])];
            *static_cast<int16_t*>(pin.variable) = *values[s];
            instance->deliverPinStatus(settings.pins[s], 0);
        }
        // The status events make the module resend its programs; these requests must not count in
        // the next comparison.
        host.clear();
        return true;
    }
    // What the rule makes of a program on a channel.
    int32_t mapped(uint32_t channelNumber, int32_t program) const {
        // -1 is the value of "Any" and matches everything. With channel -1, programIn 5 and
        // programOut 9, program 5 becomes 9 on all channels and program 6 stays 6.
        const bool channelMatches = channel == int32_t(channelNumber) || channel == -1;
        const bool programMatches = programIn == program || programIn == -1;
        return channelMatches && programMatches ? programOut : program;
    }
    // The word the module must send for an incoming one.
    uint32_t expectedOut(uint32_t word) {
        // System messages pass whole, bits 24 to 31 included, and are no concern of the settings.
        if (kindOf(word) == kindSystem) return word;
        // Messages of other kinds lose bits 24 to 31: 0x12403C90 must leave as 0x00403C90.
        if (!isProgramChange(word)) return word & 0x00FFFFFF;
        const uint32_t channelNumber = word & 0x0F;
        const int32_t program = int32_t((word >> 8) & 0xFF);
        // Changes the model, so this must be called exactly once for each message delivered, in
        // the order of delivery. The incoming program is kept, not the mapped one.
        lastProgram[channelNumber] = int16_t(program);
        // Keeps the status byte and the byte at bits 16 to 23 and puts the mapped program between
        // them: 0x003305C2 with 5 mapped to 9 gives 0x003309C2.
        return (word & 0x00FF00FF) + (uint32_t(mapped(channelNumber, program)) << 8);
    }
    // Delivers a message and compares what left with the rule.
    void expectForward(uint32_t word, uint32_t clock, const std::string& where, Problems& problems) {
        // Worked out even when the delivery fails, so the model has recorded the program either
        // way.
        const uint32_t expected = expectedOut(word);
        uint32_t out = 0;
        std::string problem;
        if (!forwardOnce(*instance, clock, word, 0, out, problem))
            problems.add(where + hexWord(word) + " " + problem);
        else if (out != expected)
            problems.add(where + hexWord(word) + " left as " + hexWord(out) + ", not " + hexWord(expected));
    }
    // A status event on pin: getClock, then all sixteen channels' programs.
    void expectResend(int32_t pin, int32_t status, const std::string& where, Problems& problems) {
        host.clear();
        instance->deliverPinStatus(pin, status);
        const std::vector<int32_t> codes = host.codes();
        // The test for an empty list comes first, because codes[0] must not be read without it.
        if (codes.empty() || codes[0] != requestGetClock ||
            std::count(codes.begin(), codes.end(), requestGetClock) != 1) {
            problems.add(where + ": not one getClock first");
            return;
        }
        const std::vector<SentMidi> sent = host.sent();
        // One getClock and sixteen sends make 17 requests. With 15 sends among 18 requests the
        // message tells of 18 - 1 - 15 = 2 others.
        if (sent.size() != 16 || codes.size() != 17) {
            problems.add(where + ": " + std::to_string(sent.size()) + " sends and " +
                         std::to_string(codes.size() - 1 - sent.size()) + " other requests, not sixteen sends");
            return;
        }
        // The sends must come in channel order, so place ch belongs to channel ch. All sixteen
        // carry the single clock answer of this event.
        for (uint32_t ch = 0; ch < 16; ++ch) {
            // The remembered incoming program is mapped with the settings as they are now, so a
            // changed setting takes effect in the resend.
            const uint32_t expected = programChange(ch, uint32_t(mapped(ch, lastProgram[ch])));
            if (sent[ch].pin != 1 || sent[ch].clock != host.clocksGiven[0] || sent[ch].word != expected) {
                problems.add(where + ": send " + std::to_string(ch + 1) + " was " + hexWord(sent[ch].word) +
                             " at clock " + std::to_string(sent[ch].clock) + " on " + pinText(sent[ch].pin) + ", not " +
                             hexWord(expected) + " at clock " + std::to_string(host.clocksGiven[0]) + " on pin 1");
                return;
            }
        }
    }
};

std::string tavrelRemap(Context& context) {
    Problems problems;
    // Both are open at the same time, so that settings kept in one place for the whole library
    // would show.
    TavrelInstance first, second;
    std::string problem;
    if (!first.start(context, problem) || !second.start(context, problem)) return problem;
    // Any channel, "Program In" 6 becomes "Program Out" 10: programs 5 and 9 on the wire.
    if (!first.set("Any", "6", "10", problem)) return problem;
    // On each channel one program that matches, one that does not, and one that matches with 0x33
    // in the byte above it. The last, 0x003305C0 on channel 0, must leave as 0x003309C0.
    for (uint32_t ch = 0; ch < 16; ++ch) {
        first.expectForward(programChange(ch, 5), 100 + ch, "Any, 6 to 10: ", problems);
        first.expectForward(programChange(ch, 6), 200 + ch, "Any, 6 to 10: ", problems);
        first.expectForward(programChange(ch, 5) | 0x330000, 300 + ch, "Any, 6 to 10: ", problems);
    }
    // Channel 4 (3 on the wire), any program becomes 8, in the second instance
    // while the first keeps its own settings.
    if (!second.set("4", "Any", "8", problem)) return problem;
    Random random(context.seed);
    for (int i = 0; i < 400; ++i) {
        // Drawn at random, so the module switches between the two settings in no fixed pattern.
        TavrelInstance& instance = random.below(2) ? first : second;
        const uint32_t word = programChange(random.below(16), random.below(128));
        instance.expectForward(word, random.word(),
                               &instance == &first ? "first instance: " : "second instance: ", problems);
    }
    // "None" must match no program. If the module took it for a wildcard, the messages below would
    // leave with program 127, which is "128" on the wire.
    if (!first.set("Any", "None", "128", problem)) return problem;
    // The programs 0, 9, 18 and so on to 126, fifteen messages spread over the channels.
    for (uint32_t program = 0; program < 128; program += 9)
        first.expectForward(programChange(program % 16, program), program, "None: ", problems);
    first.close();
    second.close();
    return problems.text();
}

std::string tavrelResend(Context& context) {
    Problems problems;
    TavrelInstance instance;
    std::string problem;
    if (!instance.start(context, problem)) return problem;
    // A resend before any program change carries the creation state.
    instance.expectResend(instance.settings.pins[0], 0, "before any program change", problems);
    // The incoming program is recorded, not its replacement: 6 became 10,
    // and with "Program Out" at 11 the resend sends 11.
    if (!instance.set("Any", "6", "10", problem)) return problem;
    // Arrives as program 5 and leaves as 9. The module must remember the 5.
    instance.expectForward(programChange(0, 5), 1, "Any, 6 to 10: ", problems);
    if (!instance.set("Any", "6", "11", problem)) return problem;
    // Channel 0 must now send 10, which is "11" on the wire. Had the module remembered the
    // replaced program 9, it would no longer match "6" and 9 would be sent; the other channels
    // still stand at 0.
    instance.expectResend(instance.settings.pins[2], 0, "Any, 6 to 11", problems);
    Random random(context.seed);
    // About three channels in four get a program. The rest keep their old one, so the resends
    // below mix both cases.
    for (uint32_t ch = 0; ch < 16; ++ch)
        if (random.below(4)) instance.expectForward(programChange(ch, random.below(128)), ch, "", problems);
    for (int round = 0; round < 12; ++round) {
        // The labels are picked from the lists the module itself describes, so any entry it offers
        // can come up, "Any" and "None" among them.
        const std::vector<Choice>* lists = instance.settings.choices;
        const std::string labels[3] = {lists[0][random.below(uint32_t(lists[0].size()))].label,
                                       lists[1][random.below(uint32_t(lists[1].size()))].label,
                                       lists[2][random.below(uint32_t(lists[2].size()))].label};
        if (!instance.set(labels[0].c_str(), labels[1].c_str(), labels[2].c_str(), problem)) return problem;
        // The status goes to the three settings pins in turn. Whichever of them it names, the
        // module must resend all sixteen channels.
        const int32_t pin = instance.settings.pins[round % 3];
        const std::string where =
            "settings " + labels[0] + ", " + labels[1] + ", " + labels[2] + ", status on " + pinText(pin);
        instance.expectResend(pin, round % 3, where, problems);
        // Changes one remembered program, so the next round's resend starts from another state.
        instance.expectForward(programChange(random.below(16), random.below(128)), uint32_t(round), where + ": ",
                               problems);
    }
    // Pins 0 and 1 are no settings. The whole list of requests is compared, so a second question
    // or a send fails as well.
    for (int32_t pin = 0; pin < 2; ++pin) {
        instance.host.clear();
        instance.instance->deliverPinStatus(pin, 1);
        if (instance.host.codes() != std::vector<int32_t>{requestGetClock})
            problems.add("a status on " + pinText(pin) + " did more than ask the clock");
    }
    instance.close();
    return problems.text();
}

std::string tavrelMessageWords(Context& context) {
    Problems problems;
    TavrelInstance instance;
    std::string problem;
    if (!instance.start(context, problem)) return problem;
    // Creation settings: only a program 0 on channel 1 matches, and becomes 0.
    Random random(context.seed);
    // Raw words, not well-formed messages: bits 24 to 31 may be set, data bytes may exceed 127 and
    // the status byte may be below 0x80.
    for (int i = 0; i < 2000; ++i) {
        uint32_t word = random.word();
        // In about half the words the program byte is forced to 0 or 0xFF. 0 is the program the
        // creation settings match; 0xFF must be read as 255 and not as -1, the value of "Any".
        if (random.below(2)) word = (word & 0xFFFF00FF) | (random.below(2) ? 0 : 0x0000FF00);
        instance.expectForward(word, random.word(), "", problems);
    }
    instance.close();
    return problems.text();
}

std::string tavrelProcessing(Context& context) {
    Problems problems;
    CheckHost host;
    const std::unique_ptr<Instance> instance = Instance::make(context.makeModule, host);
    if (!instance) return "makeModule(0, 1) answered null";
    // Before open the routine has to be callable and silent.
    for (int i = 0; i < 3; ++i) instance->process();
    if (!host.requests.empty()) problems.add("the routine before open asked the host something");
    // The pins can be described before open, and the count must be known to the host before open
    // asks for it.
    host.pinCount = static_cast<int32_t>(instance->describePins().size());
    instance->open();
    host.clear();
    for (int i = 0; i < 5; ++i) instance->process();
    // Comparing with five equal codes demands one notice for each call and nothing in between.
    if (host.codes() != std::vector<int32_t>(5, requestIdleNotice))
        problems.add("five calls of the routine after open did not ask idleNotice five times");
    return problems.text();
}

std::string tavrelCreationAfterReload(Context& context) {
    Problems problems;
    std::string problem;
    {
        // The block ends this instance before the library is unloaded; its code must still be
        // there when it is destroyed.
        TavrelInstance earlier;
        if (!earlier.start(context, problem)) return problem;
        if (!earlier.set("Any", "Any", "100", problem)) return problem;
        // Programs 40 to 55, which all leave as 99. Settings and remembered programs are now far
        // from their creation values, so anything that survives the reload will show.
        for (uint32_t ch = 0; ch < 16; ++ch) earlier.expectForward(programChange(ch, 40 + ch), ch, "", problems);
        earlier.close();
    }
    context.library.reset();
    if (!context.load(problem)) return "reload: " + problem;
    TavrelInstance fresh;
    if (!fresh.start(context, problem)) return problem;
    for (int s = 0; s < 3; ++s) {
        // Read straight after open, before any call of set, so this is the value the module itself
        // put there.
        const int16_t value = *static_cast<int16_t*>(fresh.pins[size_t(fresh.settings.pins[s])].variable);
        if (value != 0)
            problems.add(quoted(settingNames[s]) + " holds " + std::to_string(value) + " at creation, not 0");
    }
    // A fresh instance remembers program 0 on every channel, so sixteen sends with program 0 are
    // due. A leftover would show as 99 or as one of 40 to 55.
    fresh.expectResend(fresh.settings.pins[0], 0, "fresh instance", problems);
    fresh.expectForward(programChange(0, 0), 1, "fresh instance: ", problems);
    fresh.expectForward(programChange(1, 0), 2, "fresh instance: ", problems);
    fresh.close();
    return problems.text();
}

}  // namespace

// Every instance made from the former library must be gone before this is called, because the
// assignment lets go of that library.
bool Context::load(std::string& error) {
    library = Library::load(path, error);
    if (!library) return false;
    // A library without one of the exports still loads. unmetNeed tests both pointers and keeps
    // the checks that call them from applying.
    getProperties = library->getModuleProperties();
    makeModule = library->makeModule();
    return true;
}

// Built at the first call and kept to the end of the program, so callers may hold on to the
// reference. A row is the title, the need and the function; a new check needs a row here to be
// found.
const std::vector<Check>& allChecks() {
    static const std::vector<Check> checks = {
        {"exports by name", Need::nothing, exportsByName},
        {"exports by ordinal", Need::ordinals, exportsByOrdinal},
        {"properties of index 0", Need::exports, propertiesOfIndexZero},
        {"properties of other indexes", Need::exports, propertiesOfOtherIndexes},
        {"refused creations", Need::exports, refusedCreations},
        {"binding record", Need::exports, bindingRecord},
        {"creation without a host callback", Need::exports, creationWithoutCallback},
        {"pin descriptions", Need::exports, pinDescriptions},
        {"pin descriptions across instances", Need::exports, descriptionsAcrossInstances},
        {"open with several pin counts", Need::exports, openWithPinCounts},
        {"dispatcher codes", Need::exports, dispatcherCodes},
        {"unknown event types", Need::exports, unknownEventTypes},
        {"MIDI pass-through", Need::midiPins, midiPassThrough},
        {"pin status events", Need::exports, pinStatusEvents},
        {"64 instances at once", Need::exports, manyInstances},
        {"1000 open/close cycles", Need::exports, openCloseCycles},
        {"library reloads", Need::exports, libraryReloads},
        {"Tavrel program remap (ORVEK Tavrel only)", Need::tavrel, tavrelRemap},
        {"Tavrel settings resend (ORVEK Tavrel only)", Need::tavrel, tavrelResend},
        {"Tavrel message words (ORVEK Tavrel only)", Need::tavrel, tavrelMessageWords},
        {"Tavrel processing routine (ORVEK Tavrel only)", Need::tavrel, tavrelProcessing},
        {"Tavrel creation state after reload (ORVEK Tavrel only)", Need::tavrel, tavrelCreationAfterReload},
    };
    return checks;
}

// An empty answer means that the need is met; any other text is the reason to show.
std::string unmetNeed(Context& context, Need need) {
    if (need == Need::nothing) return "";
    // Comes before the switch because the cases below call through these pointers.
    if (!context.getProperties || !context.makeModule) return "the library lacks an export";
    switch (need) {
    case Need::ordinals:
#ifdef _WIN32
        return "";
#else
        return "exports by ordinal exist only on Windows";
#endif
    case Need::midiPins: {
        std::vector<PinProperties> pins;
        std::string problem;
        // Answering this need creates an instance of the module, so it is more than a look at a
        // flag.
        if (!learnPins(context, pins, problem)) return problem;
        // The size is tested first, so pins 0 and 1 are read only when they exist.
        const bool midi = pins.size() >= 2 && pins[0].dataType == pinDataMidi &&
                          pins[0].direction == pinDirectionInput && pins[1].dataType == pinDataMidi &&
                          pins[1].direction == pinDirectionOutput;
        return midi ? "" : "pins 0 and 1 are not a MIDI input and a MIDI output";
    }
    case Need::tavrel: {
        // Asks the module's properties and creates no instance.
        const Identity identity = readIdentity(context.getProperties);
        if (identity.answer != 1 || !identity.identifier.isRead()) return "the module has no readable identifier";
        const std::string& identifier = identity.identifier.bytes;
        return identifier == tavrelIdentifier
                   ? ""
                   : "the module identifies as " + quoted(printable(identifier)) + ", not " + quoted(tavrelIdentifier);
    }
    // Need::exports ends here: the test of the two pointers above was all it asks for.
    default: return "";
    }
}

}  // namespace semhost::validate
