#include "host/semhost/run/engine.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>

#include "framework/midi_word.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/midi_text.h"
#include "host/semhost/run/settings.h"
#include "host/text/escaping.h"

namespace semhost {

namespace {

// What the module sent on a pin other than its first MIDI output, over every
// instance of a run: written to a --output file, or only counted.
struct PinSends {
    smf::Writer* writer = nullptr;  // a --output file's, or null
    bool midiOutput = false;
    std::array<uint64_t, 16> messages{};  // channel messages on a MIDI output, by channel
    uint64_t others = 0;                  // anything sent on a pin that is no MIDI output
    uint64_t notChannel = 0;              // words on a MIDI output that are no channel message
    uint64_t outside = 0;                 // sends while no event was being handled
};

// What the module did that has no place in the file, over every instance of a run.
struct Misfits {
    uint64_t unknownPins = 0, clockMismatches = 0, lost = 0;
    void add(const Misfits& other) {
        unknownPins += other.unknownPins;
        clockMismatches += other.clockMismatches;
        lost += other.lost;
    }
};

// Answers the module while a song plays: the clock is the tick being played,
// and what the module sends on its first MIDI output while it handles an
// event is written at once into that event's track at the tick; what it
// sends on another MIDI output goes to that pin's writer, when it has one.
// Everything else is counted. Nothing here allocates per event, but the
// words kept for a trace.
class RunHost : public Host {
public:
    int32_t pinCount = 0;
    uint32_t tick = 0;
    smf::Writer* writer = nullptr;
    int32_t firstOutput = -1;  // the pin writer takes; -1 when the module has no MIDI output
    std::size_t track = 0;
    // The event being answered came under running status: the first answer
    // may go without its status too, so that a message the module passes
    // on comes out as it came in.
    bool mayRun = false;
    // The event's answer on the first output: how many messages were
    // written, and the last (the one, when there was one).
    uint32_t written = 0, lastWritten = 0;
    std::vector<uint32_t> words;  // the event's sends on firstOutput, when kept; cleared, not freed
    std::vector<std::pair<int32_t, uint32_t>> elsewhere;  // the same for its sends on other pins
    std::array<uint64_t, 16> messagesOut{};               // by channel, added to the summary at the end
    std::vector<PinSends> pins;                           // by pin index, firstOutput's unused
    std::vector<int32_t> hostValues;                      // by pin index: what getPinHostValue answers
    Misfits misfits;

    RunHost() { hearsIdleNotices = false; }

    // What a taker does with a send beside writing it and counting it: keep
    // its word for a trace, or not.
    static constexpr MidiTaker taker(bool keeping) { return keeping ? &taken<true> : &taken<false>; }

    // While an event is handled, sends come straight to a taker (see
    // Host::takeMidi); those of a stray record, through answer(). Null
    // while none is.
    void setDelivering(MidiTaker taker) { takeMidi = taker; }

    int32_t answer(const Request& request) noexcept override {
        switch (request.code) {
        case requestGetClock: return static_cast<int32_t>(tick);
        case requestSendMidi:
            if (!takeMidi) {
                if (request.index >= 0 && std::size_t(request.index) < pins.size())
                    ++pins[std::size_t(request.index)].outside;
                else
                    ++misfits.unknownPins;
            } else
                takeMidi(*this, request.index, request.value, request.pointer);
            return 0;
        case requestGetPinCount: return pinCount;
        case requestGetPinHostValue:
            return request.index >= 0 && std::size_t(request.index) < hostValues.size() ? hostValues[request.index] : 0;
        // processRoutineChanged: Instance::process reads the record every time.
        // idleNotice (which does not reach here) and anything else: answered 0.
        default: return 0;
        }
    }

private:
    // No exception may cross the module's frames: a block the writer cannot
    // get is a lost request. The rare paths are calls of their own, each
    // jumped to last, so that the common one saves no register.
    template <bool keeping>
    static int32_t taken(Host& host, int32_t pin, int32_t word, intptr_t clock) noexcept {
        RunHost& self = static_cast<RunHost&>(host);
        if (pin != self.firstOutput) [[unlikely]]
            return self.takeElsewhere(pin, static_cast<uint32_t>(word), clock);
        if (static_cast<uint32_t>(clock) != self.tick) [[unlikely]]
            ++self.misfits.clockMismatches;
        const uint32_t message = static_cast<uint32_t>(word);
        const bool mayRun = self.mayRun;
        self.mayRun = false;
        if constexpr (keeping) {
            return self.keepAndTake(message, mayRun);
        } else {
            switch (self.writer->channelQuickly(self.track, self.tick, message, mayRun)) {
            case smf::Writer::Quick::written: self.count(message); return 0;
            case smf::Writer::Quick::notChannelWord: return self.refuse(message);
            case smf::Writer::Quick::needsChannel: return self.takeSlowly(message, mayRun);
            }
            return 0;
        }
    }

    void count(uint32_t word) noexcept {
        ++written;
        lastWritten = word;
        ++messagesOut[word & 0x0F];
    }

    [[gnu::noinline]] int32_t takeSlowly(uint32_t word, bool mayRun) noexcept {
        try {
            writer->channel(track, tick, word, mayRun);
        } catch (...) {
            ++misfits.lost;
            return 0;
        }
        count(word);
        return 0;
    }

    [[gnu::noinline]] int32_t keepAndTake(uint32_t word, bool mayRun) noexcept {
        try {
            words.push_back(word);
        } catch (...) {
            ++misfits.lost;
        }
        if (!smf::isChannelWord(word)) return refuse(word);
        return takeSlowly(word, mayRun);
    }

    // A word on the first output that no file can hold.
    [[gnu::noinline]] int32_t refuse(uint32_t) noexcept {
        ++pins[std::size_t(firstOutput)].notChannel;
        return 0;
    }

    // A send on any pin but the first MIDI output.
    [[gnu::noinline]] int32_t takeElsewhere(int32_t pin, uint32_t word, intptr_t clock) noexcept {
        if (pin < 0 || std::size_t(pin) >= pins.size()) {
            ++misfits.unknownPins;
            return 0;
        }
        if (takeMidi == taker(true)) {  // a trace's
            try {
                elsewhere.emplace_back(pin, word);
            } catch (...) {
                ++misfits.lost;
            }
        }
        PinSends& sends = pins[std::size_t(pin)];
        if (!sends.midiOutput) {
            ++sends.others;
            return 0;
        }
        if (static_cast<uint32_t>(clock) != tick) ++misfits.clockMismatches;
        if (!smf::isChannelWord(word)) {
            ++sends.notChannel;
            return 0;
        }
        ++sends.messages[word & 0x0F];
        if (!sends.writer) return 0;
        try {
            sends.writer->channel(track, tick, word);
        } catch (...) {
            ++misfits.lost;
        }
        return 0;
    }
};

bool isMidiOutput(const PinDescription& pin) {
    return pin.direction == pinDirectionOutput && pin.dataType == pinDataMidi;
}

std::string tracePrefix(const std::string& tick, const std::string& track) {
    char text[64];
    std::snprintf(text, sizeof text, "%8s  %-9s  ", tick.c_str(), track.c_str());
    return text;
}

std::string tracePrefix(uint32_t tick, std::size_t track) {
    return tracePrefix(std::to_string(tick), "track " + std::to_string(track));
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
    // others: the writers of options.outputs, in their order.
    Playback(const Library& library, const std::string& name, const RunOptions& options, smf::Writer& writer,
             const std::vector<smf::Writer*>& others, RunSummary& summary)
        : library_(library),
          name_(name),
          options_(options),
          summary_(summary),
          others_(others),
          instance_(makeInstance(library, host_)) {
        host_.writer = &writer;
    }

    // Sample rate, block size and pins; every setting and output resolved
    // before anything plays, so that a bad one stops the run; the host values
    // the module will ask for; open; then the defaults and the --set values
    // written, as a host restores a saved instance. The changes played are
    // those up to lastChange.
    void setUp(const std::string& traceTrack, uint32_t lastChange, bool warnOfDefaults) {
        instance_->dispatch(dispatchSetSampleRate, 0, 0, 0, runSampleRate);
        instance_->dispatch(dispatchSetBlockSize, 0, runBlockSize);
        pins_ = readPinDescriptions(*instance_, library_.path(), options_.knownPins);
        routeOutputs();

        std::vector<ResolvedSetting> sets;
        for (const PinSetting& set : options_.sets)
            sets.push_back(resolveSetting(pins_, set.argument, set.pin, set.label));
        for (const TimedSetting& at : options_.ats) {
            const ResolvedSetting setting = resolveSetting(pins_, at.argument, at.pin, at.label);
            if (!setting.pin->variable)
                throw Failure(at.argument + ": pin " + quoted(printable(setting.pin->name)) +
                              " is a host value the module keeps no variable for: the host gives it once, as the "
                              "instance opens (--set sets it)");
            if (at.tick <= lastChange) changes_.push_back({at.tick, setting});
        }
        std::stable_sort(changes_.begin(), changes_.end(),
                         [](const Change& a, const Change& b) { return a.tick < b.tick; });

        // Defaults, then the --set values: into the variables after open,
        // and into the words a host value without one is answered with.
        std::vector<std::pair<const PinDescription*, int64_t>> defaults;
        host_.hostValues.assign(pins_.size(), 0);
        for (const PinDescription& pin : pins_) {
            if (!takesSetting(pin)) continue;
            std::string problem;
            if (const std::optional<int64_t> value = defaultSetting(pin, problem))
                defaults.emplace_back(&pin, *value);
            else if (warnOfDefaults && (pin.variable || pin.record.defaultText))  // a host word is 0 unless told
                summary_.warnings.push_back("pin " + quoted(printable(pin.name)) + ": default not written (" + problem +
                                            ")");
        }
        for (const auto& [pin, value] : defaults)
            if (!pin->variable) host_.hostValues[std::size_t(pin->index)] = static_cast<int32_t>(value);
        for (const ResolvedSetting& set : sets)
            if (!set.pin->variable) host_.hostValues[std::size_t(set.pin->index)] = static_cast<int32_t>(set.value);

        host_.pinCount = static_cast<int32_t>(pins_.size());
        instance_->open();
        for (const auto& [pin, value] : defaults) writeSetting(*pin, value);
        for (const ResolvedSetting& set : sets) {
            writeSetting(*set.pin, set.value);
            if (options_.trace) *options_.trace << tracePrefix("start", traceTrack) << settingText(set) << '\n';
        }
    }

    // Every tick that has anything, in order: one processing call, then its
    // events in track order and, within a track, file order. At a tick with
    // changes, they are made in command-line order after the resend track's
    // last meta or sysex event of that tick (at the tick's start when it has
    // none), and their answers written there: a song that opens with its
    // name, tempo and a reset keeps them first, the reset cannot undo the
    // programs just sent, and the song's own events keep their order.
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
                    copyEvent(track, *event);  // the file's, not the module's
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
                // The resend track's events of the tick, to find where the
                // changes go among them; those before it are played first.
                held_.clear();
                for (; event && event->tick == tick && track == resendTrack; event = source.following(track))
                    held_.push_back(*event);
                std::size_t before = held_.size();
                while (before > 0 && held_[before - 1].kind() == smf::EventKind::channel) --before;
                playHeld<tracing>(tick, resendTrack, 0, before);
                for (; c < changes && changes_[c].tick == tick; ++c) change(tick, resendTrack, changes_[c]);
                playHeld<tracing>(tick, resendTrack, before, held_.size());
            }
            host_.setDelivering(taker<tracing>());
            for (; event && event->tick == tick; event = source.following(track)) {
                if (event->kind() == smf::EventKind::channel)
                    deliverMessage<tracing>(*instance_, tick, track, *event);
                else
                    copyEvent(track, *event);  // the file's, not the module's
            }
            host_.setDelivering(nullptr);
        }
    }

    template <bool tracing>
    void playHeld(uint32_t tick, std::size_t track, std::size_t from, std::size_t to) {
        host_.setDelivering(taker<tracing>());
        for (std::size_t i = from; i < to; ++i) {
            const smf::TrackEvent& held = held_[i];
            if (held.kind() == smf::EventKind::channel)
                deliverMessage<tracing>(*instance_, tick, track, held);
            else
                copyEvent(track, held);
        }
        host_.setDelivering(nullptr);
    }

    // What the instance did beside the file, for the run to add up.
    struct Closed {
        const Misfits& misfits;
        const std::vector<PinSends>& pins;  // by pin index
        const std::vector<PinDescription>& descriptions;
        int32_t firstOutput;
    };

    Closed close() {
        instance_->close();
        for (std::size_t channel = 0; channel < 16; ++channel) {
            summary_.messagesIn[channel] += messagesIn_[channel];
            summary_.messagesOut[channel] += host_.messagesOut[channel];
        }
        summary_.messagesChanged += changed_;
        return {host_.misfits, host_.pins, pins_, host_.firstOutput};
    }

private:
    // The first MIDI output goes to OUTPUT; each --output pin to its writer.
    void routeOutputs() {
        host_.pins.assign(pins_.size(), PinSends());
        host_.firstOutput = -1;
        std::string outputs;  // for messages
        for (const PinDescription& pin : pins_) {
            if (!isMidiOutput(pin)) continue;
            host_.pins[std::size_t(pin.index)].midiOutput = true;
            if (host_.firstOutput < 0) host_.firstOutput = pin.index;
            outputs += (outputs.empty() ? "" : ", ") + quoted(printable(pin.name));
        }
        for (std::size_t k = 0; k < options_.outputs.size(); ++k) {
            const OutputRequest& request = options_.outputs[k];
            const PinDescription* pin = findPin(pins_, request.pin);
            const std::string known = outputs.empty() ? "the module has no MIDI output" : "MIDI outputs: " + outputs;
            if (!pin) throw Failure(request.argument + ": no pin " + quoted(request.pin) + " (" + known + ")");
            const std::string name = quoted(printable(pin->name));
            if (!isMidiOutput(*pin))
                throw Failure(request.argument + ": pin " + name + " is not a MIDI output (" + known + ")");
            if (pin->index == host_.firstOutput)
                throw Failure(request.argument + ": pin " + name + " is the first MIDI output, which OUTPUT.mid takes");
            PinSends& sends = host_.pins[std::size_t(pin->index)];
            if (sends.writer) throw Failure(request.argument + ": pin " + name + " has an --output already");
            sends.writer = others_[k];
        }
    }

    // A meta or sysex event of the song, into every song the run writes.
    void copyEvent(std::size_t track, const smf::TrackEvent& event) {
        host_.writer->copy(track, event);
        for (smf::Writer* other : others_) other->copy(track, event);
    }

    struct Change {
        uint32_t tick;
        ResolvedSetting setting;
    };

    // Kept out of the play loop: inlined there, this rare call costs the
    // loop registers, and every event an instruction.
    [[gnu::noinline]] void change(uint32_t tick, std::size_t track, const Change& change) {
        const ResolvedSetting& setting = change.setting;
        writeSetting(*setting.pin, setting.value);
        if (options_.trace) *options_.trace << tracePrefix(tick, track) << settingText(setting) << '\n';
        ++summary_.settingChanges;
        deliverStatus(tick, track, ModuleEvent{0, eventPinStatus, settingChangeStatus, 0, setting.pin->index});
        if (host_.written) {
            ++summary_.resends;
            summary_.resentMessages += host_.written;
        }
    }

    // The taker of a tick's messages: one that keeps their words for a trace, or not.
    template <bool tracing>
    static constexpr Host::MidiTaker taker() {
        return RunHost::taker(tracing);
    }

    // One channel message, handed to the module while sends go straight to
    // the writer (setDelivering is the caller's, once for all the messages
    // of a tick); a message whose answer is not itself, once, is a changed
    // one. (instance is instance_, kept in a register by the caller.)
    template <bool tracing>
    void deliverMessage(Instance& instance, uint32_t tick, std::size_t track, const smf::TrackEvent& event) {
        const uint32_t word = event.word();  // read once: the stores below could alias the event
        ++messagesIn_[word & 0x0F];
        host_.track = track;
        host_.mayRun = event.type != 0;  // omittedStatus(), for a channel message
        host_.written = 0;
        if (tracing) {
            host_.words.clear();
            host_.elsewhere.clear();
        }
        instance.deliverCalled(ModuleEvent{tick, eventMidi, static_cast<int32_t>(word), 0, 0});
        // A module that passes the message on most often sends its very word:
        // the bytes past its length are looked at only when they differ.
        const uint32_t answer = host_.lastWritten;
        changed_ += host_.written != 1 || (answer != word && smf::channelMessageWord(answer) != word);
        if (tracing) traceDelivery(tick, track, &event);
    }

    // A status change, handed to the module; what it sends meanwhile on the
    // output pin goes into the track at the tick as it comes. (The play loop
    // does the same for each channel message, with the state set once for
    // all the messages of a tick.)
    void deliverStatus(uint32_t tick, std::size_t track, const ModuleEvent& event) {
        host_.track = track;
        host_.mayRun = false;
        host_.written = 0;
        host_.words.clear();
        host_.elsewhere.clear();
        host_.setDelivering(RunHost::taker(options_.trace != nullptr));
        instance_->deliver(event);
        host_.setDelivering(nullptr);
        if (options_.trace) traceDelivery(tick, track, nullptr);
    }

    // One line per message in, with what came out of it; one line per
    // message a setting change brought out.
    // What went to other pins follows, each named: "; pin 2: ch 1 note on C5 vel 90".
    void traceDelivery(uint32_t tick, std::size_t track, const smf::TrackEvent* in) {
        std::ostream& trace = *options_.trace;
        const std::string prefix = tracePrefix(tick, track);
        const auto text = [](uint32_t word) {
            return smf::isChannelWord(word) ? messageText(word) : "word " + hexWord(word) + " left out";
        };
        std::vector<std::string> answers;
        for (const uint32_t word : host_.words) answers.push_back(text(word));
        std::string elsewhere;
        for (const auto& [pin, word] : host_.elsewhere) elsewhere += "; pin " + std::to_string(pin) + ": " + text(word);
        if (!in) {
            for (const std::string& answer : answers) trace << prefix << "-> " << answer << '\n';
            for (const auto& [pin, word] : host_.elsewhere)
                trace << prefix << "-> pin " << pin << ": " << text(word) << '\n';
            return;
        }
        const uint32_t word = in->word();
        std::string line = prefix + messageText(word);
        if (host_.words.size() == 1 && smf::isChannelWord(host_.words[0])) {
            const uint32_t produced = smf::channelMessageWord(host_.words[0]);
            if (produced == word) {
                trace << line << elsewhere << '\n';
                return;
            }
            if (midi::status(produced) == midi::status(word) && isProgramChange(word)) {
                trace << line << " -> " << midi::firstData(produced) + 1 << elsewhere << '\n';
                return;
            }
        }
        line += " ->";
        if (answers.empty()) line += " nothing";
        for (std::size_t i = 0; i < answers.size(); ++i) line += (i ? ", " : " ") + answers[i];
        trace << line << elsewhere << '\n';
    }

    const Library& library_;
    const std::string& name_;
    const RunOptions& options_;
    RunSummary& summary_;
    const std::vector<smf::Writer*>& others_;
    RunHost host_;
    std::unique_ptr<Instance> instance_;
    std::vector<PinDescription> pins_;
    std::vector<Change> changes_;            // the --at changes played, by tick
    std::vector<smf::TrackEvent> held_;      // the resend track's events at a change's tick
    std::array<uint64_t, 16> messagesIn_{};  // by channel, added to the summary at the end
    uint64_t changed_ = 0;                   // likewise
};

// The song in the steps a host takes: lay out the output after the input,
// set up the instance, play, end the tracks, tell what had no place in the
// file. Format 2 takes one instance per pattern.
class Run {
public:
    Run(const Library& library, const InputSong& input, const RunOptions& options)
        : library_(library), input_(input), file_(input.file()), options_(options) {
        result_.song = std::make_unique<smf::Writer>(file_);
        for (std::size_t k = 0; k < options.outputs.size(); ++k) {
            result_.others.push_back(std::make_unique<smf::Writer>(file_));
            others_.push_back(result_.others.back().get());
        }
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
        warnOfMovedChunks(warnings);
        warnings.insert(warnings.end(), result_.summary.warnings.begin(), result_.summary.warnings.end());
        result_.summary.warnings = std::move(warnings);
        summarizeOutputs();
        warnOfMisfits();
        return std::move(result_);
    }

private:
    void playTogether() {
        Playback playback(library_, input_.name(), options_, *result_.song, others_, result_.summary);
        playback.setUp("", UINT32_MAX, true);
        smf::Merge tracks(file_);
        playback.play(tracks, resendTrack);
        addUp(playback.close());
        for (std::size_t t = 0; t < file_.trackCount(); ++t) endAt(t, tracks.cursor(t).endTick());
    }

    void endAt(std::size_t track, uint32_t tick) {
        result_.song->endAt(track, tick);
        for (smf::Writer* other : others_) other->endAt(track, tick);
    }

    void addUp(const Playback::Closed& closed) {
        misfits_.add(closed.misfits);
        if (pins_.empty()) {
            pins_ = closed.descriptions;
            firstOutput_ = closed.firstOutput;
            sends_.assign(closed.pins.size(), PinSends());
        }
        for (std::size_t p = 0; p < std::min(sends_.size(), closed.pins.size()); ++p) {
            PinSends& sends = sends_[p];
            sends.midiOutput = closed.pins[p].midiOutput;
            sends.writer = closed.pins[p].writer;
            sends.others += closed.pins[p].others;
            sends.notChannel += closed.pins[p].notChannel;
            sends.outside += closed.pins[p].outside;
            for (std::size_t channel = 0; channel < 16; ++channel)
                sends.messages[channel] += closed.pins[p].messages[channel];
        }
    }

    // Every MIDI output in the summary, the first first: its file is the
    // caller's to name.
    void summarizeOutputs() {
        std::vector<OutputSummary>& outputs = result_.summary.outputs;
        for (std::size_t p = 0; p < sends_.size(); ++p) {
            if (!sends_[p].midiOutput) continue;
            OutputSummary output;
            output.pin = static_cast<int32_t>(p);
            output.name = printable(pins_[p].name);
            output.first = int32_t(p) == firstOutput_;
            output.messagesOut = output.first ? result_.summary.messagesOut : sends_[p].messages;
            for (std::size_t k = 0; k < others_.size(); ++k)
                if (sends_[p].writer == others_[k]) output.request = static_cast<int>(k);
            if (int32_t(p) == firstOutput_)
                outputs.insert(outputs.begin(), output);
            else
                outputs.push_back(output);
        }
    }

    // Each pattern through a fresh instance, with the same settings; a change
    // plays in a pattern that lasts until it, or in every one with --extend.
    // No pattern at all still sets up an instance, so that bad settings are
    // refused.
    void playPatterns() {
        const std::size_t patterns = file_.trackCount();
        for (std::size_t t = 0; t < std::max<std::size_t>(patterns, 1); ++t) {
            Playback playback(library_, input_.name(), options_, *result_.song, others_, result_.summary);
            const bool everyChange = options_.extend || options_.ats.empty();
            const uint32_t lastChange = everyChange ? UINT32_MAX : t < patterns ? input_.trackEnd(t) : 0;
            playback.setUp(patterns > 1 ? "track " + std::to_string(t) : "", lastChange, t == 0);
            if (t < patterns) {
                Pattern pattern(file_, t);
                playback.play(pattern, t);
                endAt(t, pattern.endTick());
            }
            addUp(playback.close());
        }
    }

    // The writer puts chunks of unknown kinds after the last track; one that
    // stood before a track is told, as the output differs there.
    void warnOfMovedChunks(std::vector<std::string>& warnings) const {
        std::size_t tracksAfter = file_.trackCount();
        for (const smf::Chunk& chunk : file_.chunks()) {
            if (chunk.track != smf::Chunk::npos) {
                --tracksAfter;
            } else if (tracksAfter > 0) {
                const std::string id(chunk.id, 4);
                warnings.push_back("byte " + std::to_string(chunk.offset) + ": chunk " + quoted(printable(id)) +
                                   " before a track; written after the last track");
            }
        }
    }

    void warnOfMisfits() {
        std::vector<std::string>& warnings = result_.summary.warnings;
        auto warn = [&warnings](uint64_t count, const std::string& what) {
            if (count) warnings.push_back("the module sent " + std::to_string(count) + " " + what);
        };
        for (std::size_t p = 0; p < sends_.size(); ++p) {
            const PinSends& sends = sends_[p];
            const std::string pin = "pin " + std::to_string(p) + " " + quoted(printable(pins_[p].name));
            uint64_t messages = 0;
            for (const uint64_t count : sends.messages) messages += count;
            if (sends.midiOutput && !sends.writer && int32_t(p) != firstOutput_)
                warn(messages, "message(s) on " + pin + ", a MIDI output no --output writes; left out (--output " +
                                   quoted(printable(pins_[p].name) + "=FILE") + " writes them)");
            warn(sends.others, "message(s) on " + pin + ", which is no MIDI output; left out");
            warn(sends.notChannel, "word(s) on " + pin + " that are no channel message; left out");
            warn(sends.outside, "message(s) on " + pin + " while no event was being handled; left out");
        }
        if (firstOutput_ < 0 && !sends_.empty())
            warnings.push_back("the module has no MIDI output: OUTPUT holds no message of it");
        warn(misfits_.unknownPins, "message(s) on pins the module does not have; left out");
        warn(misfits_.clockMismatches, "message(s) stamped with a clock other than the tick; written at the tick");
        if (misfits_.lost) warnings.push_back("out of memory: " + std::to_string(misfits_.lost) + " request(s) lost");
    }

    const Library& library_;
    const InputSong& input_;
    const smf::File& file_;
    const RunOptions& options_;
    std::vector<smf::Writer*> others_;  // result_.others
    Misfits misfits_;
    // What the first instance described, and what every instance sent on
    // its pins, added up.
    std::vector<PinDescription> pins_;
    int32_t firstOutput_ = -1;
    std::vector<PinSends> sends_;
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
