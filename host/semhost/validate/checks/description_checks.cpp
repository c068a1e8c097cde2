// Descriptions are the module's promise to the host, which may ask for them
// at any time and keeps what it read: they must not change once given,
// neither after events and setting changes nor in a later instance or after
// the library is loaded again.
#include <array>

#include "host/semhost/description.h"
#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/instruments/loader_faults.h"
#include "host/semhost/validate/support.h"
#include "host/text/escaping.h"

namespace semhost::validate {

namespace {

// In the order in which describedNow fills a Described: compare uses one index for both, so a
// field added or moved in one must be in the other as well.
const char* const fieldNames[] = {"direction", "data type", "flags", "name", "default", "choice list"};
using Described = std::array<std::string, 6>;

// A null pointer or an unreadable text becomes words in parentheses, so that it is compared like
// any other value: a name that goes from null to a text shows up as a difference.
std::string textAt(const char* address) {
    if (!address) return "(none)";
    const ModuleText text = readModuleText(address, 64 * 1024);
    return text.isRead() ? text.bytes : "(" + text.problem() + ")";
}

// Every pin's description as the host reads it now, texts and all.
std::vector<Described> describedNow(Instance& instance) {
    // The texts are copied into strings, so a description taken earlier stays as it was when the
    // module changes its memory or the library is unloaded.
    std::vector<Described> pins;
    for (const PinProperties& pin : instance.describePins())
        pins.push_back({std::to_string(pin.direction), std::to_string(pin.dataType), std::to_string(pin.flags),
                        textAt(pin.name), textAt(pin.defaultText), textAt(pin.choiceList)});
    return pins;
}

// A long text is shown from a little before its first difference.
std::string around(const std::string& text, size_t at) {
    // For a difference at 100 the part shown starts at 76 and runs to 139, with "..." before it,
    // and after it when the text is longer than 140.
    const size_t from = at > 24 ? at - 24 : 0;
    const std::string part = text.substr(from, 64);
    return "\"" + std::string(from ? "..." : "") + printable(part) + (from + 64 < text.size() ? "..." : "") + "\"";
}

// Adds at most one problem a call: the first field that differs, or a changed number of pins,
// since the pins could then not be paired by index.
void compare(const std::vector<Described>& first, const std::vector<Described>& now, const std::string& when,
             Problems& problems) {
    if (first.size() != now.size()) {
        problems.add(when + " the module describes " + std::to_string(now.size()) + " pins (it described " +
                     std::to_string(first.size()) + ")");
        return;
    }
    for (size_t pin = 0; pin < now.size(); ++pin)
        for (size_t field = 0; field < std::size(fieldNames); ++field) {
            const std::string& was = first[pin][field];
            const std::string& is = now[pin][field];
            if (was == is) continue;
            // When one text is the beginning of the other, the count stops at the shorter one's
            // end: "gain" and "gains" differ at 4.
            size_t at = 0;
            while (at < was.size() && at < is.size() && was[at] == is[at]) ++at;
            problems.add(pinText(int32_t(pin)) + " " + fieldNames[field] + " " + when + " is " + around(is, at) +
                         " (it was " + around(was, at) + ")");
            return;
        }
}

}  // namespace

// Takes the first description from an instance that is never opened and holds each later one
// against it: through a whole open life, in a later instance and after a reload. Differences are
// collected and the check goes on, while an instance that cannot be made or a library that does
// not unload or load properly ends it at once with that reason.
std::string descriptionsKept(Context& context) {
    Problems problems;
    std::vector<Described> first;
    {
        // Declared before the instance, so that it is destroyed after it; the block ends this life
        // before the next one begins.
        CheckHost host;
        const std::unique_ptr<Instance> fresh = Instance::make(context.library->makeModule(), host);
        if (!fresh) return "makeModule(0, 1) answered null";
        first = describedNow(*fresh);
    }
    {
        OpenInstance instance;
        std::string problem;
        if (!instance.open(context, problem)) return problem;
        Instance& module = *instance.instance;
        compare(first, describedNow(module), "after open", problems);
        const bool hearsMidi = unmetNeed(context, Need::midiPins).empty();
        Random random(context.seed);
        // Without a MIDI input no message is delivered, yet the comparison below still runs.
        for (int message = 0; hearsMidi && message < 64; ++message) {
            module.deliverMidi(random.word(), randomMessage(random));
            module.process();
        }
        instance.host.clear();
        compare(first, describedNow(module), "after 64 MIDI events", problems);
        // Each setting moved to another of its values, as a user turns a
        // knob, and every pin's status told.
        for (int32_t index = 0; index < int32_t(instance.pins.size()); ++index) {
            const PinDescription pin = readPinDescription(instance.pins[size_t(index)], index);
            // The draw starts at index 1, so at least two choices are needed; with a single one,
            // below would be asked for a number under 0 choices.
            if (pin.isSetting() && pin.choiceList.choices.size() > 1)
                pin.writeSetting(
                    pin.choiceList.choices[1 + random.below(uint32_t(pin.choiceList.choices.size() - 1))].value);
            module.deliverPinStatus(index, 0);
            instance.host.clear();
        }
        compare(first, describedNow(module), "after a status event on every pin", problems);
        instance.close();
    }
    {
        CheckHost host;
        const std::unique_ptr<Instance> later = Instance::make(context.library->makeModule(), host);
        if (!later) return "a later makeModule(0, 1) answered null";
        compare(first, describedNow(*later), "in an instance made after another's life", problems);
    }
    // The blocks above have ended every instance by now, as none may outlive the code it runs;
    // first holds copies and can still be compared after the reload.
    const std::string fault = unloadWatched(context.library);
    if (!fault.empty()) return fault;
    std::string error;
    if (!context.load(error)) return "it does not load again: " + error;
    // The reloaded library gets a host and an instance of its own, so its description owes nothing
    // to the earlier lives.
    CheckHost host;
    const std::unique_ptr<Instance> reloaded = Instance::make(context.library->makeModule(), host);
    if (!reloaded) return "makeModule(0, 1) answered null after a reload";
    compare(first, describedNow(*reloaded), "after a reload", problems);
    return problems.text();
}

}  // namespace semhost::validate
