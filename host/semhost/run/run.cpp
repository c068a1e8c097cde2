#include "host/semhost/run/run.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>

#include "framework/midi_word.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/midi_text.h"
#include "host/text/escaping.h"

namespace semhost {

namespace {

// What the module did that has no place in the file, over every instance of a run.
struct Misfits {
    uint64_t otherPins = 0, outsideEvents = 0, notChannelMessages = 0, clockMismatches = 0, lost = 0;
    void add(const Misfits& other) {
        otherPins += other.otherPins;
        outsideEvents += other.outsideEvents;
        notChannelMessages += other.notChannelMessages;
        clockMismatches += other.clockMismatches;
        lost += other.lost;
    }
};

// Answers the module while a song plays: the clock is the tick being played,
// and what the module sends on the output pin while it handles an event is
// written at once into that event's track at the tick. Everything else is
// counted. Nothing here allocates per event, but the words kept for a trace.
class RunHost : public Host {
public:
    int32_t pinCount = 0;
    uint32_t tick = 0;
    smf::Writer* writer = nullptr;
    std::size_t track = 0;
    // The event's answer, for the events whose answers are counted (see
    // taker): how many messages were written, and the last (the one, when
    // there was one).
    uint32_t written = 0, lastWritten = 0;
    std::vector<uint32_t> words;             // the event's sends on outputPin, when kept; cleared, not freed
    std::array<uint64_t, 16> messagesOut{};  // by channel, added to the summary at the end
    Misfits misfits;

    RunHost() { hearsIdleNotices = false; }

    // What a taker does with a send beside writing it: nothing more, count
    // the event's answers, or count them and keep their words for a trace.
    enum class Taking { write, count, keep };
    static constexpr MidiTaker taker(Taking how) {
        return how == Taking::write   ? &taken<Taking::write>
               : how == Taking::count ? &taken<Taking::count>
                                      : &taken<Taking::keep>;
    }

    // While an event is handled, sends come straight to a taker (see
    // Host::takeMidi); those of a stray record, through answer(). Null
    // while none is.
    void setDelivering(MidiTaker taker) { takeMidi = taker; }

    int32_t answer(const Request& request) noexcept override {
        switch (request.code) {
        case requestGetClock: return static_cast<int32_t>(tick);
        case requestSendMidi:
            if (!takeMidi)
                ++misfits.outsideEvents;
            else
                takeMidi(*this, request.index, request.value, request.pointer);
            return 0;
        case requestGetPinCount: return pinCount;
        // getPinHostValue: this host stores no words of its own for pins.
        // processRoutineChanged: Instance::process reads the record every time.
        // idleNotice (which does not reach here) and anything else: answered 0.
        default: return 0;
        }
    }

private:
    // No exception may cross the module's frames: a block the writer cannot
    // get is a lost request. The rare paths are calls of their own, each
    // jumped to last, so that the common one saves no register.
    template <Taking how>
    static int32_t taken(Host& host, int32_t pin, int32_t word, intptr_t clock) noexcept {
        RunHost& self = static_cast<RunHost&>(host);
        if (pin != outputPin) [[unlikely]] {
            ++self.misfits.otherPins;
            return 0;
        }
        if (static_cast<uint32_t>(clock) != self.tick) [[unlikely]]
            ++self.misfits.clockMismatches;
        const uint32_t message = static_cast<uint32_t>(word);
        if constexpr (how == Taking::keep) {
            return self.keepAndTake(message);
        } else {
            switch (self.writer->channelQuickly(self.track, self.tick, message)) {
            case smf::Writer::Quick::written: self.count<how>(message); return 0;
            case smf::Writer::Quick::notChannelWord: ++self.misfits.notChannelMessages; return 0;
            case smf::Writer::Quick::needsChannel: return self.takeSlowly(message);
            }
            return 0;
        }
    }

    template <Taking how>
    void count(uint32_t word) noexcept {
        if (how != Taking::write) {
            ++written;
            lastWritten = word;
        }
        ++messagesOut[word & 0x0F];
    }

    [[gnu::noinline]] int32_t takeSlowly(uint32_t word) noexcept {
        try {
            writer->channel(track, tick, word);
        } catch (...) {
            ++misfits.lost;
            return 0;
        }
        count<Taking::count>(word);
        return 0;
    }

    [[gnu::noinline]] int32_t keepAndTake(uint32_t word) noexcept {
        try {
            words.push_back(word);
        } catch (...) {
            ++misfits.lost;
        }
        if (!smf::isChannelWord(word)) {
            ++misfits.notChannelMessages;
            return 0;
        }
        return takeSlowly(word);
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
            if (each.isSetting()) settings += (settings.empty() ? "" : ", ") + quoted(printable(each.name));
        const std::string known = settings.empty() ? "the module has no settings" : "settings: " + settings;
        if (!pin) throw Failure(argument + ": no pin " + quoted(pinName) + " (" + known + ")");
        throw Failure(argument + ": pin " + quoted(printable(pin->name)) + " is not a setting (" + known + ")");
    }
    if (!pin->choiceList.usable())
        throw Failure(argument + ": the choice list of pin " + quoted(printable(pin->name)) + " does not parse (" +
                      pin->choiceList.problem + ")");
    const Choice* choice = pin->choiceList.find(label);
    if (!choice)
        throw Failure(argument + ": pin " + quoted(printable(pin->name)) + " has no label " + quoted(label) +
                      " (labels: " + labelSummary(pin->choiceList) + ")");
    return {pin, *choice};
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
    return "set " + printable(setting.pin->name) + "=" + printable(setting.choice.label) + " (value " +
           std::to_string(setting.choice.value) + ")";
}

bool isProgramChange(uint32_t word) { return midi::kind(static_cast<uint8_t>(word)) == midi::kindProgramChange; }

// One pattern of format 2, walked through the calls of smf::Merge, so that
// one play loop takes either.
class Pattern {
public:
    Pattern(const smf::File& file, std::size_t track) : cursor_(file.track(track)) {}
    const smf::TrackEvent* next(std::size_t& track) {
        track = cursor_.track();
        return cursor_.next(event_) ? &event_ : nullptr;
    }
    const smf::TrackEvent* following(std::size_t& track) { return next(track); }
    bool failed() const { return cursor_.failed(); }
    const smf::Diagnostic& error() const { return cursor_.error(); }
    uint32_t endTick() const { return cursor_.endTick(); }

private:
    smf::TrackCursor cursor_;
    smf::TrackEvent event_;
};

// One instance through its life, in the steps a host takes: set it up, play
// the events of a source, close it.
class Playback {
public:
    Playback(const Library& library, const std::string& name, const RunOptions& options, smf::Writer& writer,
             RunSummary& summary)
        : library_(library),
          name_(name),
          options_(options),
          summary_(summary),
          instance_(makeInstance(library, host_)) {
        host_.writer = &writer;
    }

    // Sample rate, block size and pins; every setting resolved before anything
    // plays, so that a bad one stops the run; open; then the defaults and the
    // --set values written, as a host restores a saved instance. The changes
    // played are those up to lastChange.
    void setUp(const std::string& traceTrack, uint32_t lastChange, bool warnOfDefaults) {
        instance_->dispatch(dispatchSetSampleRate, 0, 0, 0, runSampleRate);
        instance_->dispatch(dispatchSetBlockSize, 0, runBlockSize);
        pins_ = readPinDescriptions(*instance_, library_.path(), options_.knownPins);

        std::vector<Resolved> sets;
        for (const PinSetting& set : options_.sets) sets.push_back(resolve(pins_, set.argument, set.pin, set.label));
        for (const TimedSetting& at : options_.ats) {
            const Resolved setting = resolve(pins_, at.argument, at.pin, at.label);
            if (at.tick <= lastChange) changes_.push_back({at.tick, setting});
        }
        std::stable_sort(changes_.begin(), changes_.end(),
                         [](const Change& a, const Change& b) { return a.tick < b.tick; });

        host_.pinCount = static_cast<int32_t>(pins_.size());
        instance_->open();
        for (const PinDescription& pin : pins_) {
            if (!pin.isSetting()) continue;
            if (pin.defaultChoice)
                pin.writeSetting(pin.defaultChoice->value);
            else if (warnOfDefaults)
                summary_.warnings.push_back("pin " + quoted(printable(pin.name)) + ": default not written (" +
                                            (pin.choiceList.usable() ? pin.defaultProblem : pin.choiceList.problem) +
                                            ")");
        }
        for (const Resolved& set : sets) {
            set.pin->writeSetting(set.choice.value);
            if (options_.trace) *options_.trace << tracePrefix("start", traceTrack) << settingText(set) << '\n';
        }
    }

    // Every tick that has anything, in order: one processing call, then the
    // setting changes of the tick in command-line order, then its events in
    // track order and, within a track, file order. At a tick with changes,
    // the resend track's meta and sysex events of that tick come before the
    // changes' answers and its channel messages after them: a song that
    // opens with its name, tempo and a reset sysex keeps them first, and the
    // reset cannot undo the programs just sent.
    template <class Source>
    void play(Source& source, std::size_t resendTrack) {
        if (options_.trace)
            play<true>(source, resendTrack);
        else
            play<false>(source, resendTrack);
    }

    // The loop twice, with and without the trace, so that a song played
    // without one pays for no test of it per message.
    template <bool tracing, class Source>
    void play(Source& source, std::size_t resendTrack) {
        const Instance::Calling calling(instance_.get());  // for every call of the loop
        std::size_t track = 0;
        const smf::TrackEvent* event = source.next(track);  // null after the last; then following()
        if (changes_.empty())
            playSteadily<tracing>(source, event, track);
        else
            playChanging<tracing>(source, event, track, resendTrack);
        // The song was walked whole before it played: an error here means
        // the file changed under it.
        if (source.failed()) throw Failure(name_ + ": " + source.error().text());
    }

    // Without changes: each tick's processing call, then its events.
    template <bool tracing, class Source>
    void playSteadily(Source& source, const smf::TrackEvent* event, std::size_t track) {
        Instance* const instance = instance_.get();
        while (event) {
            const uint32_t tick = event->tick;
            host_.tick = tick;
            instance->processCalled();
            host_.setDelivering(taker<tracing>());
            do {
                if (event->kind() == smf::EventKind::channel) [[likely]]
                    deliverMessage<tracing>(*instance, tick, track, *event);
                else
                    host_.writer->copy(track, *event);  // the file's, not the module's
                event = source.following(track);
            } while (event && event->tick == tick);
            host_.setDelivering(nullptr);
        }
    }

    template <bool tracing, class Source>
    void playChanging(Source& source, const smf::TrackEvent* event, std::size_t track, std::size_t resendTrack) {
        std::size_t c = 0;
        const std::size_t changes = changes_.size();  // a local: the module's calls could alias the vector
        while (event || c < changes) {
            uint32_t tick = event ? event->tick : UINT32_MAX;
            const bool changing = c < changes && changes_[c].tick <= tick;
            if (changing) tick = changes_[c].tick;

            host_.tick = tick;
            instance_->processCalled();
            if (changing) {
                held_.clear();
                for (; event && event->tick == tick && track == resendTrack; event = source.following(track)) {
                    if (event->kind() == smf::EventKind::channel)
                        held_.push_back(*event);
                    else
                        host_.writer->copy(track, *event);
                }
                for (; c < changes && changes_[c].tick == tick; ++c) change(tick, resendTrack, changes_[c]);
                host_.setDelivering(taker<tracing>());
                for (const smf::TrackEvent& held : held_) deliverMessage<tracing>(*instance_, tick, resendTrack, held);
                host_.setDelivering(nullptr);
            }
            host_.setDelivering(taker<tracing>());
            for (; event && event->tick == tick; event = source.following(track)) {
                if (event->kind() == smf::EventKind::channel)
                    deliverMessage<tracing>(*instance_, tick, track, *event);
                else
                    host_.writer->copy(track, *event);  // the file's, not the module's
            }
            host_.setDelivering(nullptr);
        }
    }

    const Misfits& close() {
        instance_->close();
        for (std::size_t channel = 0; channel < 16; ++channel) {
            summary_.messagesIn[channel] += messagesIn_[channel];
            summary_.messagesOut[channel] += host_.messagesOut[channel];
        }
        return host_.misfits;
    }

private:
    struct Change {
        uint32_t tick;
        Resolved setting;
    };

    // Kept out of the play loop: inlined there, this rare call costs the
    // loop registers, and every event an instruction.
    [[gnu::noinline]] void change(uint32_t tick, std::size_t track, const Change& change) {
        const Resolved& setting = change.setting;
        setting.pin->writeSetting(setting.choice.value);
        if (options_.trace) *options_.trace << tracePrefix(tick, track) << settingText(setting) << '\n';
        ++summary_.settingChanges;
        deliverStatus(tick, track, ModuleEvent{0, eventPinStatus, settingChangeStatus, 0, setting.pin->index});
        if (host_.written) {
            ++summary_.resends;
            summary_.resentMessages += host_.written;
        }
    }

    // The taker of a tick's messages: one that counts no answers, unless a
    // trace keeps them.
    template <bool tracing>
    static constexpr Host::MidiTaker taker() {
        return RunHost::taker(tracing ? RunHost::Taking::keep : RunHost::Taking::write);
    }

    // One channel message, handed to the module while sends go straight to
    // the writer (setDelivering is the caller's, once for all the messages
    // of a tick). A program change's answers are counted, to tell a rewrite.
    // (instance is instance_, kept in a register by the caller.)
    template <bool tracing>
    void deliverMessage(Instance& instance, uint32_t tick, std::size_t track, const smf::TrackEvent& event) {
        const uint32_t word = event.word();  // read once: the stores below could alias the event
        ++messagesIn_[word & 0x0F];
        host_.track = track;
        if (tracing) host_.words.clear();
        const ModuleEvent message{tick, eventMidi, static_cast<int32_t>(word), 0, 0};
        if (isProgramChange(word)) [[unlikely]] {
            deliverCounted<tracing>(message, event);
        } else {
            instance.deliverCalled(message);
        }
        if (tracing) traceDelivery(tick, track, &event);
    }

    template <bool tracing>
    void deliverCounted(const ModuleEvent& message, const smf::TrackEvent& event) {
        host_.written = 0;
        if (!tracing) host_.setDelivering(RunHost::taker(RunHost::Taking::count));
        instance_->deliverCalled(message);
        if (!tracing) host_.setDelivering(taker<tracing>());
        countRewrite(event);
    }

    // A status change, handed to the module; what it sends meanwhile on the
    // output pin goes into the track at the tick as it comes. (The play loop
    // does the same for each channel message, with the state set once for
    // all the messages of a tick.)
    void deliverStatus(uint32_t tick, std::size_t track, const ModuleEvent& event) {
        host_.track = track;
        host_.written = 0;
        host_.words.clear();
        host_.setDelivering(RunHost::taker(options_.trace ? RunHost::Taking::keep : RunHost::Taking::count));
        instance_->deliver(event);
        host_.setDelivering(nullptr);
        if (options_.trace) traceDelivery(tick, track, nullptr);
    }

    // A program change whose one answer is a program change of the same
    // status to another program.
    void countRewrite(const smf::TrackEvent& in) {
        if (host_.written == 1 && uint8_t(host_.lastWritten) == in.status &&
            uint8_t(host_.lastWritten >> 8) != in.data1)
            ++summary_.programChangesRewritten;
    }

    // One line per message in, with what came out of it; one line per
    // message a setting change brought out.
    void traceDelivery(uint32_t tick, std::size_t track, const smf::TrackEvent* in) {
        std::ostream& trace = *options_.trace;
        const std::string prefix = tracePrefix(tick, track);
        std::vector<std::string> answers;
        for (const uint32_t word : host_.words)
            answers.push_back(smf::isChannelWord(word) ? messageText(word) : "word " + hexWord(word) + " left out");
        if (!in) {
            for (const std::string& answer : answers) trace << prefix << "-> " << answer << '\n';
            return;
        }
        const uint32_t word = in->word();
        std::string line = prefix + messageText(word);
        if (host_.words.size() == 1 && smf::isChannelWord(host_.words[0])) {
            const uint32_t produced = smf::channelMessageWord(host_.words[0]);
            if (produced == word) {
                trace << line << '\n';
                return;
            }
            if (midi::status(produced) == midi::status(word) && isProgramChange(word)) {
                trace << line << " -> " << midi::firstData(produced) + 1 << '\n';
                return;
            }
        }
        line += " ->";
        if (answers.empty()) line += " nothing";
        for (std::size_t i = 0; i < answers.size(); ++i) line += (i ? ", " : " ") + answers[i];
        trace << line << '\n';
    }

    const Library& library_;
    const std::string& name_;
    const RunOptions& options_;
    RunSummary& summary_;
    RunHost host_;
    std::unique_ptr<Instance> instance_;
    std::vector<PinDescription> pins_;
    std::vector<Change> changes_;            // the --at changes played, by tick
    std::vector<smf::TrackEvent> held_;      // the resend track's channel messages at a change's tick
    std::array<uint64_t, 16> messagesIn_{};  // by channel, added to the summary at the end
};

// The song in the steps a host takes: lay out the output after the input,
// set up the instance, play, end the tracks, tell what had no place in the
// file. Format 2 takes one instance per pattern.
class Run {
public:
    Run(const Library& library, const InputSong& input, const RunOptions& options)
        : library_(library), input_(input), file_(input.file()), options_(options) {
        result_.song = std::make_unique<smf::Writer>(file_);
        if (!options.ats.empty() && file_.trackCount() == 0)
            throw Failure(options.ats.front().argument + ": the file has no track to take the module's answer");
    }

    RunResult play() {
        if (file_.format() == 2)
            playPatterns();
        else
            playTogether();
        // The file's irregularities, all found now that every track was
        // walked, come before what the module did.
        std::vector<std::string> warnings = input_.warnings();
        warnings.insert(warnings.end(), result_.summary.warnings.begin(), result_.summary.warnings.end());
        result_.summary.warnings = std::move(warnings);
        warnOfMisfits();
        return std::move(result_);
    }

private:
    void playTogether() {
        Playback playback(library_, input_.name(), options_, *result_.song, result_.summary);
        playback.setUp("", UINT32_MAX, true);
        smf::Merge tracks(file_);
        playback.play(tracks, resendTrack);
        misfits_.add(playback.close());
        for (std::size_t t = 0; t < file_.trackCount(); ++t) result_.song->endAt(t, tracks.cursor(t).endTick());
    }

    // Each pattern through a fresh instance, with the same settings; a change
    // plays in a pattern that lasts until it, or in every one with --extend.
    // No pattern at all still sets up an instance, so that bad settings are
    // refused.
    void playPatterns() {
        const std::size_t patterns = file_.trackCount();
        for (std::size_t t = 0; t < std::max<std::size_t>(patterns, 1); ++t) {
            Playback playback(library_, input_.name(), options_, *result_.song, result_.summary);
            const bool everyChange = options_.extend || options_.ats.empty();
            const uint32_t lastChange = everyChange ? UINT32_MAX : t < patterns ? input_.trackEnd(t) : 0;
            playback.setUp(patterns > 1 ? "track " + std::to_string(t) : "", lastChange, t == 0);
            if (t < patterns) {
                Pattern pattern(file_, t);
                playback.play(pattern, t);
                result_.song->endAt(t, pattern.endTick());
            }
            misfits_.add(playback.close());
        }
    }

    void warnOfMisfits() {
        std::vector<std::string>& warnings = result_.summary.warnings;
        auto warn = [&warnings](uint64_t count, const std::string& what) {
            if (count) warnings.push_back("the module sent " + std::to_string(count) + " " + what);
        };
        const std::string pin = std::to_string(outputPin);
        warn(misfits_.notChannelMessages, "word(s) on pin " + pin + " that are no channel message; left out");
        warn(misfits_.otherPins, "message(s) on pins other than " + pin + "; left out");
        warn(misfits_.outsideEvents, "message(s) while no event was being handled; left out");
        warn(misfits_.clockMismatches, "message(s) stamped with a clock other than the tick; written at the tick");
        if (misfits_.lost) warnings.push_back("out of memory: " + std::to_string(misfits_.lost) + " request(s) lost");
    }

    const Library& library_;
    const InputSong& input_;
    const smf::File& file_;
    const RunOptions& options_;
    Misfits misfits_;
    RunResult result_;
};

}  // namespace

InputSong::InputSong(InputBytes bytes, smf::ReadOptions options, std::string name)
    : bytes_(std::move(bytes)), file_(smf::File::open(bytes_.data(), bytes_.size(), options)), name_(std::move(name)) {
    if (!file_.ok()) throw Failure(name_ + ": " + file_.error().text());
}

const InputSong::Walk& InputSong::walked() const {
    if (walk_) return *walk_;
    auto walk = std::make_unique<Walk>();
    walk->map.division = file_.division();
    const std::size_t timed = file_.format() == 2 ? std::min<std::size_t>(file_.trackCount(), 1) : file_.trackCount();
    for (std::size_t t = 0; t < file_.trackCount(); ++t) {
        smf::TrackCursor cursor = file_.track(t);
        smf::TrackEvent event;
        while (cursor.next(event)) {
            if (t >= timed || event.status != 0xFF) continue;
            const uint8_t* d = event.payload.data;
            if (event.type == smf::metaTempo && event.payload.size >= 3)
                walk->map.tempos.push_back({event.tick, uint32_t(d[0]) << 16 | uint32_t(d[1]) << 8 | d[2]});
            else if (event.type == smf::metaTimeSignature && event.payload.size >= 2)
                walk->map.timeSignatures.push_back({event.tick, d[0], d[1]});
        }
        if (cursor.failed()) throw Failure(name_ + ": " + cursor.error().text());
        walk->trackEnds.push_back(cursor.endTick());
        walk->end = std::max(walk->end, cursor.endTick());
    }
    walk_ = std::move(walk);
    return *walk_;
}

std::vector<std::string> InputSong::warnings() const {
    std::vector<std::string> texts;
    for (const smf::Diagnostic& warning : file_.warnings()) texts.push_back(warning.text());
    return texts;
}

RunResult runSong(const Library& library, const InputSong& input, const RunOptions& options) {
    return Run(library, input, options).play();
}

}  // namespace semhost
