#include "host/semhost/run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>

#include "framework/midi_word.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/midi_text.h"

namespace semhost {

namespace {

// Answers the module while a song plays: the clock is the tick being played,
// and what the module sends on the output pin while it handles an event is
// kept for that event's place in the file. Everything else is counted.
class RunHost : public Host {
public:
    int32_t pinCount = 0;
    uint32_t tick = 0;
    bool delivering = false;
    std::vector<SentMidi> sent;  // the event's sends on outputPin; cleared, not freed
    uint64_t otherPins = 0, outsideEvents = 0, lost = 0;

    int32_t answer(const Request& request) noexcept override {
        switch (request.code) {
        case requestGetClock: return static_cast<int32_t>(tick);
        case requestSendMidi:
            if (!delivering)
                ++outsideEvents;
            else if (request.index != outputPin)
                ++otherPins;
            else
                keep({outputPin, static_cast<uint32_t>(request.pointer), static_cast<uint32_t>(request.value)});
            return 0;
        case requestGetPinCount: return pinCount;
        // getPinHostValue: this host stores no words of its own for pins.
        // processRoutineChanged: Instance::process reads the record every time.
        // idleNotice and anything else: answered 0.
        default: return 0;
        }
    }

private:
    void keep(const SentMidi& item) noexcept {
        try {
            sent.push_back(item);
        } catch (...) {
            ++lost;  // no exception may cross the module's frames
        }
    }
};

struct Resolved {
    const PinDescription* pin;
    Choice choice;
};

std::string labelSummary(const ChoiceList& list) {
    std::string text;
    const std::size_t count = list.choices.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (count > 8 && i == 4) {
            text += ", ...";
            i = count - 3;  // the loop's step makes it the last two
            continue;
        }
        text += (i ? ", " : "") + printable(list.choices[i].label);
    }
    return text;
}

Resolved resolve(const std::vector<PinDescription>& pins, const std::string& argument, const std::string& pinName,
                 const std::string& label) {
    const PinDescription* pin = findPin(pins, pinName);
    if (!pin || !pin->isSetting()) {
        std::string settings;
        for (const PinDescription& each : pins)
            if (each.isSetting()) settings += (settings.empty() ? "" : ", ") + quoted(shown(each.name));
        const std::string known = settings.empty() ? "the module has no settings" : "settings: " + settings;
        if (!pin) throw Failure(argument + ": no pin " + quoted(pinName) + " (" + known + ")");
        throw Failure(argument + ": pin " + quoted(shown(pin->name)) + " is not a setting (" + known + ")");
    }
    if (!pin->choiceList.usable())
        throw Failure(argument + ": the choice list of pin " + quoted(shown(pin->name)) + " does not parse (" +
                      pin->choiceList.problem + ")");
    const Choice* choice = pin->choiceList.find(label);
    if (!choice)
        throw Failure(argument + ": pin " + quoted(shown(pin->name)) + " has no label " + quoted(label) +
                      " (labels: " + labelSummary(pin->choiceList) + ")");
    return {pin, *choice};
}

// enumValue variables are 16 bits wide; the choice list's values fit them.
void writeVariable(const PinDescription& pin, int32_t value) {
    const int16_t narrow = static_cast<int16_t>(value);
    std::memcpy(pin.variable, &narrow, sizeof narrow);
}

std::string tracePrefix(const std::string& tick, const std::string& track) {
    char text[64];
    std::snprintf(text, sizeof text, "%8s  %-9s  ", tick.c_str(), track.c_str());
    return text;
}

std::string tracePrefix(uint32_t tick, std::size_t track) {
    return tracePrefix(std::to_string(tick), "track " + std::to_string(track));
}

std::string settingText(const Resolved& setting) {
    return "set " + shown(setting.pin->name) + "=" + printable(setting.choice.label) + " (value " +
           std::to_string(setting.choice.value) + ")";
}

// One song through one instance, in the steps a host takes: set up the
// instance, play the song, lay out the tracks.
class Playback {
public:
    Playback(const Library& library, const smf::Song& input, const RunOptions& options)
        : library_(library), input_(input), options_(options), instance_(makeInstance(library, host_)) {}

    // Sample rate, block size and pins; every setting resolved before anything
    // plays, so that a bad one stops the run; open; then the defaults and the
    // --set values written, as a host restores a saved instance.
    void setUp() {
        instance_->dispatch(dispatchSetSampleRate, 0, 0, 0, runSampleRate);
        instance_->dispatch(dispatchSetBlockSize, 0, runBlockSize);
        pins_ = readPinDescriptions(*instance_, library_.path());

        std::vector<Resolved> sets;
        for (const PinSetting& set : options_.sets) sets.push_back(resolve(pins_, set.argument, set.pin, set.label));
        for (const TimedSetting& at : options_.ats)
            changes_.push_back({at.tick, resolve(pins_, at.argument, at.pin, at.label)});
        std::stable_sort(changes_.begin(), changes_.end(),
                         [](const Change& a, const Change& b) { return a.tick < b.tick; });
        if (!changes_.empty() && input_.tracks.empty())
            throw Failure(options_.ats.front().argument + ": the file has no track to take the module's answer");

        host_.pinCount = static_cast<int32_t>(pins_.size());
        instance_->open();
        for (const PinDescription& pin : pins_) {
            if (!pin.isSetting()) continue;
            if (pin.defaultChoice)
                writeVariable(pin, pin.defaultChoice->value);
            else
                result_.warnings.push_back("pin " + quoted(shown(pin.name)) + ": default not written (" +
                                           (pin.choiceList.usable() ? pin.defaultProblem : pin.choiceList.problem) +
                                           ")");
        }
        for (const Resolved& set : sets) {
            writeVariable(*set.pin, set.choice.value);
            if (options_.trace) result_.trace.push_back(tracePrefix("start", "") + settingText(set));
        }
    }

    // Every tick that has anything, in order: one processing call, then the
    // setting changes of the tick in command-line order, then its events in
    // track order and, within a track, file order. The instance is closed
    // at the end.
    void play() {
        result_.song.format = input_.format;
        result_.song.division = input_.division;
        result_.song.tracks.resize(input_.tracks.size());
        const std::vector<EventRef> events = eventsInPlayingOrder();
        std::size_t e = 0, c = 0;
        while (e < events.size() || c < changes_.size()) {
            uint32_t tick = UINT32_MAX;
            if (e < events.size()) tick = events[e].tick;
            if (c < changes_.size()) tick = std::min(tick, changes_[c].tick);

            host_.tick = tick;
            instance_->process();
            for (; c < changes_.size() && changes_[c].tick == tick; ++c) {
                const Resolved& change = changes_[c].setting;
                writeVariable(*change.pin, change.choice.value);
                if (options_.trace) result_.trace.push_back(tracePrefix(tick, resendTrack) + settingText(change));
                deliver(tick, resendTrack, ModuleEvent{0, eventPinStatus, settingChangeStatus, 0, change.pin->index},
                        nullptr);
            }
            for (; e < events.size() && events[e].tick == tick; ++e) {
                const smf::Event& in = input_.tracks[events[e].track].events[events[e].index];
                const uint32_t word = smf::toWord(in);
                if (word == 0) {
                    // Meta and sysex are the file's, not the module's; a
                    // malformed event is left for the writer to refuse.
                    result_.song.tracks[events[e].track].events.push_back(in);
                    continue;
                }
                deliver(tick, events[e].track, ModuleEvent{tick, eventMidi, static_cast<int32_t>(word), 0, 0}, &in);
            }
        }
        instance_->close();
    }

    // Each track ends where the input's did, or at its last event if that is
    // later; what had no place in the file is told as warnings.
    RunResult layOut() {
        for (std::size_t t = 0; t < input_.tracks.size(); ++t) {
            smf::Track& track = result_.song.tracks[t];
            track.endTick = input_.tracks[t].endTick;
            for (const smf::Event& event : track.events) track.endTick = std::max(track.endTick, event.tick);
        }
        auto warn = [this](uint64_t count, const std::string& what) {
            if (count) result_.warnings.push_back("the module sent " + std::to_string(count) + " " + what);
        };
        const std::string pin = std::to_string(outputPin);
        warn(notChannelMessages_, "word(s) on pin " + pin + " that are no channel message; left out");
        warn(host_.otherPins, "message(s) on pins other than " + pin + "; left out");
        warn(host_.outsideEvents, "message(s) while no event was being handled; left out");
        warn(clockMismatches_, "message(s) stamped with a clock other than the tick; written at the tick");
        if (host_.lost) result_.warnings.push_back("out of memory: " + std::to_string(host_.lost) + " request(s) lost");
        return std::move(result_);
    }

private:
    struct Change {
        uint32_t tick;
        Resolved setting;
    };
    struct EventRef {
        uint32_t tick;
        std::size_t track;
        std::size_t index;
    };

    std::vector<EventRef> eventsInPlayingOrder() const {
        std::vector<EventRef> events;
        for (std::size_t t = 0; t < input_.tracks.size(); ++t)
            for (std::size_t i = 0; i < input_.tracks[t].events.size(); ++i)
                events.push_back({input_.tracks[t].events[i].tick, t, i});
        std::sort(events.begin(), events.end(), [](const EventRef& a, const EventRef& b) {
            if (a.tick != b.tick) return a.tick < b.tick;
            return a.track != b.track ? a.track < b.track : a.index < b.index;
        });
        return events;
    }

    // Hands one event to the module; what it sends meanwhile on the output
    // pin goes into the track at the tick.
    void deliver(uint32_t tick, std::size_t track, const ModuleEvent& event, const smf::Event* in) {
        host_.sent.clear();
        host_.delivering = true;
        instance_->deliver(event);
        host_.delivering = false;

        std::vector<smf::Event>& out = result_.song.tracks[track].events;
        const std::size_t first = out.size();
        std::vector<std::string> answers;
        for (const SentMidi& sent : host_.sent) {
            if (sent.clock != tick) ++clockMismatches_;
            std::optional<smf::Event> message = smf::fromWord(tick, sent.word);
            if (!message) {
                ++notChannelMessages_;
                if (options_.trace) answers.push_back("word " + hexWord(sent.word) + " left out");
                continue;
            }
            if (options_.trace) answers.push_back(messageText(*message));
            out.push_back(std::move(*message));
        }
        if (options_.trace)
            traceDelivery(tick, track, in, answers, out.size() - first == answers.size() ? &out[first] : nullptr);
    }

    // One line per message in, with what came out of it; one line per
    // message a setting change brought out.
    void traceDelivery(uint32_t tick, std::size_t track, const smf::Event* in, const std::vector<std::string>& answers,
                       const smf::Event* produced) {
        const std::string prefix = tracePrefix(tick, track);
        if (!in) {
            for (const std::string& answer : answers) result_.trace.push_back(prefix + "-> " + answer);
            return;
        }
        std::string line = prefix + messageText(*in);
        if (answers.size() == 1 && produced) {
            if (produced->data == in->data) {
                result_.trace.push_back(line);
                return;
            }
            if (produced->data[0] == in->data[0] && midi::kind(in->data[0]) == midi::kindProgramChange) {
                result_.trace.push_back(line + " -> " + std::to_string(produced->data[1] + 1));
                return;
            }
        }
        line += " ->";
        if (answers.empty()) line += " nothing";
        for (std::size_t i = 0; i < answers.size(); ++i) line += (i ? ", " : " ") + answers[i];
        result_.trace.push_back(line);
    }

    const Library& library_;
    const smf::Song& input_;
    const RunOptions& options_;
    RunHost host_;
    std::unique_ptr<Instance> instance_;
    std::vector<PinDescription> pins_;
    std::vector<Change> changes_;  // the --at changes, by tick
    uint64_t notChannelMessages_ = 0, clockMismatches_ = 0;
    RunResult result_;
};

}  // namespace

RunResult runSong(const Library& library, const smf::Song& input, const RunOptions& options) {
    Playback playback(library, input, options);
    playback.setUp();
    playback.play();
    return playback.layOut();
}

}  // namespace semhost
