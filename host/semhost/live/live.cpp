/*
 * Plays a chain of module instances as one JACK client until a signal, a "quit" line, or the loss
 * of a server that is not to be waited for. The main thread checks the settings, opens client and
 * instances, and then loops over standard input, the client's news and the engine's reports, while
 * JACK's process thread runs the Engine. Changes reach the engine as a pin, a value and an index
 * into changes_, and come back by that index once made. When the server goes, the client and its
 * ports are replaced, while the engine and the open instances stay. At the end the client is
 * deactivated before the instances are destroyed, because the process thread calls them.
 */
#include "host/semhost/live/live.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "framework/midi_word.h"
#include "host/semhost/command_line.h"
#include "host/semhost/decimal.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/json.h"
#include "host/semhost/live/engine.h"
#include "host/semhost/live/jack_client.h"
#include "host/semhost/run/settings.h"
#include "host/semhost/run/song_time.h"
#include "host/text/escaping.h"

namespace semhost {

namespace {

using namespace live;
using Clock = std::chrono::steady_clock;

// The whole of the end: deactivating, closing the instances and the client.
constexpr double endSeconds = 2.0;
// A module call running this long is named.
constexpr uint64_t watchdogNanoseconds = 2000000000u;
constexpr unsigned maxChain = 256;

// A handler may portably write little more than a volatile sig_atomic_t; loop() looks at it at the
// top of each turn.
volatile std::sig_atomic_t signalled = 0;
Wake* signalWake = nullptr;

void onSignal(int number) {
    // The number is stored before the wake-up, so the turn that the wake-up starts already sees
    // it.
    signalled = number;
    if (Wake* wake = signalWake) wake->notify();
}

// The server is what JACK is given and may be empty; serverName is for messages only. Entry i of
// atMicroseconds is the time of settings.ats[i].
struct LiveRequest {
    std::string module, name, server, serverName;
    std::vector<PortPattern> ins, outs;
    Settings settings;  // sets and ats, as run merges them
    std::vector<uint64_t> atMicroseconds;
    OnOverrun onOverrun = OnOverrun::report;
    bool json = false, quiet = false, reconnect = true;
    unsigned chain = 1;
};

// A live time is seconds since playing began; ticks and bars belong to songs.
uint64_t microsecondsOf(const TimedSetting& at) {
    if (at.time.empty() || at.time.back() != 's')
        throw Failure(at.timeWhere + ": " + semhost::quoted(at.time) +
                      " is not in seconds; live times are seconds from the start of playing, e.g. 12.5s (ticks and "
                      "bars belong to a song)");
    // One tick a microsecond along a map of one tick a quarter note, or, for
    // times beyond what such ticks reach, one a millisecond.
    TimeMap map;
    // With one tick a quarter note and one microsecond a quarter note, the tick songTick answers
    // is the time in microseconds: 12.5s is tick 12500000.
    map.division = 1;
    map.tempos = {{0, 1}};
    std::string error, coarseError;
    if (const std::optional<uint32_t> tick = songTick(at.time, map, error)) return *tick;
    // A 32-bit tick ends at 4294967295, about 4295 seconds in microseconds. A time of 5000s
    // therefore comes out here as tick 5000000, a millisecond each, and is multiplied back to
    // 5000000000 microseconds.
    map.tempos = {{0, 1000}};
    if (const std::optional<uint32_t> tick = songTick(at.time, map, coarseError)) return uint64_t(*tick) * 1000;
    // When both maps fail, the error of the finer one is told.
    throw Failure(at.timeWhere + ": " + error);
}

LiveRequest parseLiveRequest(const Arguments& arguments) {
    LiveRequest request;
    request.module = arguments.positional[0];
    request.name = arguments.value("--name", "semhost");
    if (request.name.empty()) throw Failure("--name needs a client name");
    request.server = arguments.value("--server");
    // Read only to name the server in messages. The server in the request stays empty, and libjack
    // makes the choice itself.
    const char* fromEnvironment = std::getenv("JACK_DEFAULT_SERVER");
    request.serverName = !request.server.empty()                       ? request.server
                         : fromEnvironment && *fromEnvironment != '\0' ? fromEnvironment
                                                                       : "default";
    for (const std::string& text : arguments.values("--connect-in"))
        request.ins.push_back(portPattern("--connect-in", text));
    for (const std::string& text : arguments.values("--connect-out"))
        request.outs.push_back(portPattern("--connect-out", text));
    for (const std::string& file : arguments.values("--settings"))
        if (isStandardStream(file)) throw Failure("--settings -: standard input is where changes come while playing");
    mergeSettings(arguments, request.settings);
    // Worked out here so that a time that is not in seconds fails before the module or JACK is
    // touched; frames must wait until the sample rate is known.
    for (const TimedSetting& at : request.settings.ats) request.atMicroseconds.push_back(microsecondsOf(at));
    if (arguments.has("--on-overrun")) {
        const std::string& choice = arguments.value("--on-overrun");
        if (choice == "report")
            request.onOverrun = OnOverrun::report;
        else if (choice == "bypass")
            request.onOverrun = OnOverrun::bypass;
        else if (choice == "mute")
            request.onOverrun = OnOverrun::mute;
        else
            throw Failure("--on-overrun " + semhost::quoted(choice) + ": expected report, bypass or mute");
    }
    if (arguments.has("--chain")) {
        uint64_t number = 0;
        const std::string& text = arguments.value("--chain");
        // parseDecimal is given the upper bound only, so zero is turned down separately; the rest
        // of the code relies on at least one instance when it takes front() and back().
        if (!parseDecimal(text, maxChain, number) || number == 0)
            throw Failure("--chain " + semhost::quoted(text) + ": expected a number of instances, from 1 to " +
                          std::to_string(maxChain));
        request.chain = unsigned(number);
    }
    request.json = arguments.has("--json");
    request.quiet = quiet(arguments);
    request.reconnect = !arguments.has("--no-reconnect");
    return request;
}

// Holds the pin's index and copies of its texts, not a pointer to the description, so it can be
// kept in changes_ for as long as playing lasts.
struct Resolved {
    int32_t pin;
    int64_t value;
    std::string text;  // "Program Out=10 (value 9)"
    std::string pinName, label;
};

// In run's words when the module has no such pin or value.
Resolved resolve(const std::vector<PinDescription>& pins, const std::string& argument, const std::string& pin,
                 const std::string& value) {
    const ResolvedSetting setting = resolveSetting(pins, argument, pin, value);
    std::string text = settingText(setting);
    // The leading "set " goes because confirm() writes that word itself: "set Program Out=10
    // (value 9)" becomes "Program Out=10 (value 9)".
    if (text.rfind("set ", 0) == 0) text.erase(0, 4);
    return Resolved{setting.pin->index, setting.value, text, printable(setting.pin->name),
                    setting.choice ? printable(setting.choice->label) : std::to_string(setting.value)};
}

// The three vectors run in step: index i is the same instance in each. The hosts stand before the
// instances so that they are destroyed after the instances that were made with them.
struct Instances {
    std::vector<std::unique_ptr<LiveHost>> hosts;
    std::vector<std::unique_ptr<Instance>> instances;
    std::vector<std::vector<PinDescription>> pins;
};

class Live {
public:
    Live(LiveRequest request, std::ostream& out, std::ostream& err)
        : request_(std::move(request)), out_(out), err_(err) {}
    // Whatever ended it, the process thread stops before anything it uses goes.
    ~Live() {
        // This matters when an exception leaves run() while playing. The engine is declared after
        // the client and so is destroyed first, and JACK must have stopped calling it by then.
        if (client_) client_->deactivate();
    }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

    int run() {
        // From here to the return the order is fixed: the client gives the rate and period that
        // the instances need, the instances give the pins that ports and engine need, and playing
        // starts when all of them exist.
        library_ = openLibrary(request_.module);
        // Every setting checked, in run's words, before JACK is asked anything.
        {
            const std::vector<PinDescription> pins = readModuleInfo(*library_).pins;
            // The results are dropped; what counts is that resolve() throws for an unknown pin or
            // value.
            for (const PinSetting& set : request_.settings.sets) resolve(pins, set.argument, set.pin, set.label);
            for (const TimedSetting& at : request_.settings.ats) resolve(pins, at.argument, at.pin, at.label);
        }

        // All of libjack, before anything of JACK is used.
        jackLibrary();
        openClient();
        setUpInstances(client_->sampleRate(), client_->bufferSize());
        makePorts();
        std::vector<Engine::Stage> stages;
        for (std::size_t i = 0; i < made_.instances.size(); ++i) {
            // Indexed by pin index, with an entry for every pin. A pin without a variable, or of a
            // type that takes no setting, keeps its empty entry, so the indexes still fit.
            std::vector<Engine::Variable> variables(made_.pins[i].size());
            for (const PinDescription& pin : made_.pins[i])
                if (const std::optional<SettingType> type = settingType(pin); type && pin.variable)
                    variables[std::size_t(pin.index)] = {pin.variable, type->bytes};
            stages.push_back({made_.instances[i].get(), made_.hosts[i].get(), std::move(variables)});
        }
        engine_ = std::make_unique<Engine>(std::move(stages), inputPins_, outputPins_,
                                           int32_t(made_.pins.front().size()), request_.onOverrun);
        // Must be set before timeChanges(), which turns microseconds into frames with it.
        rate_ = client_->sampleRate();
        engine_->told(rate_, client_->bufferSize());
        timeChanges();

        // Until here Ctrl-C simply ends the process by the signal's default action; from here on
        // it only asks loop() to return.
        installSignals();
        startPlaying();
        if (!request_.quiet)
            err_ << "semhost: playing " << made_.instances.size() << " instance(s) as JACK client "
                 << semhost::quoted(client_->name()) << " on server " << semhost::quoted(request_.serverName) << ", "
                 << rate_ << " Hz, " << client_->bufferSize() << " frames a period; Ctrl-C ends" << std::endl;
        const int status = loop();
        return end(status);
    }

private:
    void openClient() {
        client_ = std::make_unique<JackClient>(request_.name, request_.server, request_.serverName, wake_);
    }

    void setUpInstances(uint32_t rate, uint32_t block) {
        for (unsigned i = 0; i < request_.chain; ++i) {
            made_.hosts.push_back(std::make_unique<LiveHost>(0));
            LiveHost& host = *made_.hosts.back();
            made_.instances.push_back(makeInstance(*library_, host));
            Instance& instance = *made_.instances.back();
            // The rate and the period are told before open(), so the module knows both when it
            // opens.
            instance.dispatch(dispatchSetSampleRate, 0, 0, 0, float(rate));
            instance.dispatch(dispatchSetBlockSize, 0, int32_t(block));
            made_.pins.push_back(readPinDescriptions(instance, library_->path(), i ? &made_.pins.front() : nullptr));
            // This reference, and the pin pointers in writes, are used within this turn only; the
            // next turn adds to made_.pins.
            const std::vector<PinDescription>& pins = made_.pins.back();
            host.pinCount = int32_t(pins.size());
            // As run starts an instance: its defaults, then --set; a host
            // value without a variable is what the host answers while it opens.
            std::vector<std::pair<const PinDescription*, int64_t>> writes;
            // One value per pin, at the pin's index; a pin that gets no write below stays at 0.
            host.hostValues.assign(pins.size(), 0);
            for (const PinDescription& pin : pins) {
                std::string problem;
                if (!takesSetting(pin)) continue;
                if (const std::optional<int64_t> value = defaultSetting(pin, problem)) writes.push_back({&pin, *value});
            }
            // Added after the defaults and written in order, so --set wins over a default, and the
            // later of two --set for one pin wins.
            for (const PinSetting& set : request_.settings.sets) {
                const Resolved resolved = resolve(pins, set.argument, set.pin, set.label);
                writes.push_back({&pins[std::size_t(resolved.pin)], resolved.value});
            }
            for (const auto& [pin, value] : writes)
                if (!pin->variable) host.hostValues[std::size_t(pin->index)] = static_cast<int32_t>(value);
            instance.open();
            // Done after open(), so a setting replaces whatever opening left in the variable.
            for (const auto& [pin, value] : writes) writeSetting(*pin, value);
        }
        // MIDI enters at the first instance and leaves at the last, so only the inputs of the one
        // and the outputs of the other become ports.
        const std::vector<PinDescription>& first = made_.pins.front();
        for (const PinDescription& pin : first)
            if (pin.dataType == pinDataMidi && pin.direction == pinDirectionInput) inputPins_.push_back(pin.index);
        for (const PinDescription& pin : made_.pins.back())
            if (pin.dataType == pinDataMidi && pin.direction == pinDirectionOutput) outputPins_.push_back(pin.index);
    }

    // One port per MIDI pin, named after it (JACK keeps ':' for the client's name).
    std::string portName(const PinDescription& pin) const {
        // A pin named "In:A" becomes the port "In-A", and a nameless pin with index 3 becomes "pin
        // 3".
        std::string name = printable(pin.name);
        std::replace(name.begin(), name.end(), ':', '-');
        return name.empty() ? "pin " + std::to_string(pin.index) : name;
    }

    void makePorts() {
        // reconnect() comes here again, when the old pointers belong to a client that is gone.
        // Ports are added in the order of inputPins_ and outputPins_, so equal positions belong
        // together.
        inputs_.clear();
        outputs_.clear();
        for (const int32_t pin : inputPins_)
            inputs_.push_back(client_->addPort(portName(made_.pins.front()[std::size_t(pin)]), true));
        for (const int32_t pin : outputPins_)
            outputs_.push_back(client_->addPort(portName(made_.pins.back()[std::size_t(pin)]), false));
    }

    void timeChanges() {
        std::vector<Change> changes;
        const std::vector<TimedSetting>& ats = request_.settings.ats;
        for (std::size_t i = 0; i < ats.size(); ++i) {
            const Resolved resolved = resolve(made_.pins.front(), ats[i].argument, ats[i].pin, ats[i].label);
            // Adding half a million before the division rounds to the nearest frame. At 48000 Hz,
            // 11 microseconds give (528000 + 500000) / 1000000 = 1, and 10 microseconds give
            // 980000 / 1000000 = 0.
            const uint64_t position = (request_.atMicroseconds[i] * rate_ + 500000) / 1000000;
            changes.push_back(Change{position, resolved.pin, resolved.value, addChange(resolved, ats[i].argument)});
        }
        engine_->setTimedChanges(std::move(changes));
    }

    uint32_t addChange(const Resolved& resolved, const std::string& from) {
        // The index is the change's id, which the engine hands back in Applied. Entries are never
        // removed or moved to another index, so an id stays good however late the answer comes.
        changes_.push_back({resolved, from});
        return uint32_t(changes_.size() - 1);
    }

    void installSignals() {
        // Set before the handlers are installed, so that the first signal already finds something
        // to wake.
        signalWake = &wake_;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }

    void startPlaying() {
        // The engine gets its ports before play(), since JACK may call it from then on. Connecting
        // comes last because JACK refuses ports of a client that is not active.
        engine_->bind(client_->library(), client_->handle(), inputs_, outputs_);
        client_->play(*engine_);
        connectPorts();
    }

    void connectPorts() {
        // This runs again whenever a port is registered, so warned_ lets each problem be told just
        // once.
        for (const std::string& problem : client_->connect(request_.ins, request_.outs, inputs_, outputs_))
            if (warned_.insert(problem).second && !request_.quiet) err_ << "semhost: warning: " << problem << std::endl;
    }

    // The main thread: standard input, what the process thread made, the
    // reports, the watchdog, the server coming and going, until a signal
    // or "quit".
    int loop() {
        Clock::time_point nextReport = Clock::now() + std::chrono::seconds(1), nextTry{};
        bool reading = true;
        std::string pending;
        unsigned line = 0;
        for (;;) {
            // A signal that arrives after this test is not lost: its byte in the pipe makes the
            // poll below return at once.
            if (signalled) return 0;
            if (client_ && client_->news().gone.load()) {
                err_ << "semhost: JACK server " << semhost::quoted(request_.serverName) << " went away"
                     << (client_->news().reason[0] ? std::string(": ") + oneLine(client_->news().reason)
                                                   : std::string())
                     << (request_.reconnect ? "; waiting for it to come back (Ctrl-C ends)" : "") << std::endl;
                // A lost server still leaves a client to be freed. The answer is not needed, as a
                // close that takes too long goes on by itself.
                client_->close(endSeconds);
                client_.reset();
                if (!request_.reconnect) return 3;
                // The first attempt to come back is made in this same turn.
                nextTry = Clock::now();
            }
            if (!client_ && Clock::now() >= nextTry) {
                try {
                    reconnect();
                } catch (const JackTrouble&) {
                    // The client may have opened and then been refused a port or its callbacks. It
                    // is dropped, so the next attempt, a quarter of a second later, starts from
                    // nothing.
                    client_.reset();
                    nextTry = Clock::now() + std::chrono::milliseconds(250);
                }
            }
            // The flag is cleared before connecting, so a port registered meanwhile sets it again
            // and gets a turn of its own.
            if (client_ && client_->news().portsChanged.exchange(false)) connectPorts();
            confirm();
            if (Clock::now() >= nextReport) {
                report();
                nextReport += std::chrono::seconds(1);
                // Reports keep to a one-second beat, but a long stall does not bring a burst of
                // them: due at 10.0 and reached at 13.2, the next is at 14.2 and not at 11.0.
                if (nextReport < Clock::now()) nextReport = Clock::now() + std::chrono::seconds(1);
            }
            watch();

            pollfd waits[2] = {{wake_.descriptor(), POLLIN, 0}, {0, POLLIN, 0}};
            // Standard input is left out once it has ended, or poll would return at once for ever.
            // The time limit brings confirm(), report() and watch() round without a wake-up, and
            // is shorter while there is no client so that attempts keep their pace.
            const int count = poll(waits, reading ? 2 : 1, client_ ? 100 : 50);
            // Drained before the next turn reads the flags; a notification that comes later leaves
            // a new byte, and poll returns for it.
            if (count > 0 && (waits[0].revents & POLLIN)) wake_.drain();
            if (count > 0 && reading && (waits[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                char bytes[4096];
                const ssize_t got = read(0, bytes, sizeof bytes);
                if (got <= 0) {
                    // End of input ends the control channel only; what is
                    // left of a last line without its end is a line.
                    reading = false;
                    if (!pending.empty() && control(pending, ++line)) return 0;
                    pending.clear();
                    continue;
                }
                // A read may end inside a line. What follows the last newline stays in pending
                // until more arrives: "a=1" and a newline, then "qu", makes one line and keeps
                // "qu".
                pending.append(bytes, std::size_t(got));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    const std::string text = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (control(text, ++line)) return 0;
                }
            }
        }
    }

    void reconnect() {
        // The instances stay open and are only told the new rate and period. That has to come
        // before startPlaying(), after which the process thread calls them.
        openClient();
        makePorts();
        const uint32_t rate = client_->sampleRate(), block = client_->bufferSize();
        // Not active yet: the instances are this thread's to call.
        for (const std::unique_ptr<Instance>& instance : made_.instances) {
            instance->dispatch(dispatchSetSampleRate, 0, 0, 0, float(rate));
            instance->dispatch(dispatchSetBlockSize, 0, int32_t(block));
        }
        engine_->told(rate, block);
        startPlaying();
        // Counted only when nothing above threw, so failed attempts do not show in the summary.
        ++reconnects_;
        err_ << "semhost: reconnected to JACK server " << semhost::quoted(request_.serverName) << " as client "
             << semhost::quoted(client_->name()) << std::endl;
    }

    // One line of standard input; true for "quit".
    bool control(std::string text, unsigned line) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        text = trimmed(text);
        // Blank lines and remarks do nothing, but the caller has counted them, so line numbers in
        // messages agree with the input.
        if (text.empty() || text[0] == '#') return false;
        if (text == "quit") return true;
        const std::string where = "standard input: line " + std::to_string(line);
        try {
            uint32_t frame = 0;
            if (engine_->overrunAction(frame))
                throw Failure(where + ": the module is no longer played (since frame " + std::to_string(frame) + ")");
            PinSetting setting;
            try {
                setting = parsePinSetting(text);
            } catch (const Failure& failure) {
                // run's words, after where the line came from.
                const std::string message = failure.what();
                // The message is cut by the length of the "--set" prefix with the quoted text, and
                // the line's place is put in front. The min keeps substr within a message shorter
                // than that prefix.
                throw Failure(where +
                              message.substr(std::min(message.size(), ("--set " + semhost::quoted(text)).size())));
            }
            const Resolved resolved = resolve(made_.pins.front(), where, setting.pin, setting.label);
            // The entry in changes_ is made even when the engine refuses the change; it then stays
            // unused and the other ids are not disturbed.
            if (!engine_->requestChange(Change{0, resolved.pin, resolved.value, addChange(resolved, where)}))
                throw Failure(where + ": too many changes are waiting to be made; this one is not");
        } catch (const Failure& failure) {
            // A bad line is reported and playing goes on; control() returns true for "quit" alone.
            err_ << "semhost: " << oneLine(failure.what()) << std::endl;
        }
        return false;
    }

    void confirm() {
        Applied applied;
        while (engine_->takeApplied(applied)) {
            const MadeChange& change = changes_[applied.id];
            char seconds[32];
            // For example, position 600000 at 48000 Hz is "12.500000". The 1 stands in for a rate
            // of 0 to avoid dividing by it.
            std::snprintf(seconds, sizeof seconds, "%.6f", double(applied.position) / double(rate_ ? rate_ : 1));
            if (request_.json) {
                const Json line = {{"frame", applied.frame},
                                   {"seconds", double(applied.position) / double(rate_ ? rate_ : 1)},
                                   {"pin", change.setting.pinName},
                                   {"label", change.setting.label},
                                   {"value", change.setting.value},
                                   {"resent", applied.resent},
                                   {"from", change.from}};
                // The replace handler puts a substitute for bytes that are not UTF-8, where the
                // default would throw. Each line is flushed, so a program reading the output sees
                // a change at once.
                out_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
            } else {
                out_ << "frame " << applied.frame << " (" << seconds << " s): set " << change.setting.text << ", "
                     << applied.resent << " message(s) sent in answer (" << change.from << ")" << std::endl;
            }
        }
    }

    // At most one line a second, and only when something went wrong in it.
    void report() {
        const Counters& counters = engine_->counters();
        const uint64_t lost = counters.lost.load(), moved = counters.moved.load(), over = counters.overruns.load();
        std::string text;
        auto add = [&](uint64_t now, uint64_t& before, const std::string& what) {
            // The counters run from the start, so the difference since the last report is told: 3
            // before and 5 now gives 2. The old total is brought up to date even when nothing is
            // printed.
            if (now > before) text += (text.empty() ? "" : ", ") + std::to_string(now - before) + " " + what;
            before = now;
        };
        add(lost, reported_.lost, "message(s) lost (an output was full)");
        add(moved, reported_.moved, "clock(s) moved into the period");
        add(over, reported_.overruns, "period(s) overran");
        if (!text.empty() && !request_.quiet) err_ << "semhost: warning: in the last second: " << text << std::endl;
        uint32_t frame = 0;
        // Told once, and with --quiet too, since what is heard differs from here on.
        if (!toldOverrun_ && engine_->overrunAction(frame)) {
            toldOverrun_ = true;
            err_ << "semhost: warning: a period took longer than it lasts (frame " << frame << "); "
                 << (request_.onOverrun == OnOverrun::bypass ? "bypassing the module, its input passing unchanged"
                                                             : "muting the output")
                 << " from now on" << std::endl;
        }
    }

    void watch() {
        uint32_t instance = 0;
        uint64_t since = 0;
        const Entry entry = engine_->busy(instance, since);
        // The start time stands for the call: a call already warned about has the same one, so
        // each long call is named once.
        if (entry == Entry::none || since == watchedSince_) return;
        if (Engine::monotonicNanoseconds() - since < watchdogNanoseconds) return;
        watchedSince_ = since;
        err_ << "semhost: warning: instance " << instance << "'s " << entryName(entry) << " has not returned for "
             << watchdogNanoseconds / 1000000000u << " s" << std::endl;
    }

    // Deactivate, close the instances, close the client, within endSeconds
    // whatever JACK or the module does meanwhile.
    int end(int status) {
        struct Guard {
            std::mutex lock;
            std::condition_variable done;
            bool finished = false;
        } guard;
        // The main thread may be stuck inside JACK or the module, so this thread ends the process
        // itself. It uses write and _Exit, which need no stream and run no destructors that could
        // hang in their turn.
        std::thread limit([&guard] {
            std::unique_lock<std::mutex> hold(guard.lock);
            if (guard.done.wait_for(hold, std::chrono::duration<double>(endSeconds), [&] { return guard.finished; }))
                return;
            static const char message[] = "semhost: the end took longer than 2 s; leaving without it\n";
            [[maybe_unused]] const ssize_t written = write(2, message, sizeof message - 1);
            std::_Exit(3);
        });
        bool closed = true;
        if (client_) client_->deactivate();
        // Only after deactivating, as the process thread may be inside an instance until then. The
        // hosts are kept, and summary() counts them.
        made_.instances.clear();  // each closed
        // Without a client, when the server is away, nothing is closed and closed stays true.
        if (client_) closed = client_->close(endSeconds);
        client_.reset();
        {
            const std::lock_guard<std::mutex> hold(guard.lock);
            // Set under the lock, so the waiting thread cannot miss it between its test and its
            // sleep.
            guard.finished = true;
            guard.done.notify_all();
        }
        // The thread refers to guard on this stack, so it must be finished before the function
        // returns.
        limit.join();
        if (!closed) {
            err_ << "semhost: JACK did not close the client in time" << std::endl;
            status = 3;
        }
        summary();
        return status;
    }

    void summary() {
        const Counters& c = engine_->counters();
        if (request_.json) {
            Json channels = Json::array();
            // Channels count from 0 inside and from 1 in what is printed.
            for (int channel = 0; channel < midi::channelCount; ++channel)
                channels.push_back({{"channel", channel + 1},
                                    {"messagesIn", c.channelIn[std::size_t(channel)].load()},
                                    {"messagesOut", c.channelOut[std::size_t(channel)].load()}});
            // The instances and the client are gone by now, hence the count from the hosts and the
            // name as it was requested.
            const Json document = {{"module", request_.module},
                                   {"server", request_.serverName},
                                   {"client", request_.name},
                                   {"instances", made_.hosts.size()},
                                   {"sampleRate", rate_},
                                   {"periods", c.periods.load()},
                                   {"messagesIn", c.messagesIn.load()},
                                   {"messagesOut", c.messagesOut.load()},
                                   {"channels", std::move(channels)},
                                   {"programChangesRewritten", c.programChangesRewritten.load()},
                                   {"settingChanges", c.settingChanges.load()},
                                   {"resends", c.resends.load()},
                                   {"resentMessages", c.resentMessages.load()},
                                   {"lost", c.lost.load()},
                                   {"movedClocks", c.moved.load()},
                                   {"overruns", c.overruns.load()},
                                   {"muted", c.muted.load()},
                                   {"leftOut", c.notMessages.load() + c.otherPins.load() + c.outsidePeriods.load()},
                                   {"reconnects", reconnects_}};
            out_ << jsonText(document, {"channels"}) << std::endl;
        } else if (!request_.quiet) {
            // --quiet drops this line, but not the JSON document, which was asked for.
            out_ << "played " << c.periods.load() << " periods: " << c.messagesIn.load() << " messages in, "
                 << c.messagesOut.load() << " out, " << c.settingChanges.load() << " setting change(s); "
                 << c.lost.load() << " lost, " << c.moved.load() << " moved, " << c.overruns.load()
                 << " period(s) overran, " << reconnects_ << " reconnect(s)" << std::endl;
        }
    }

    struct MadeChange {
        Resolved setting;
        std::string from;
    };
    struct Reported {
        uint64_t lost = 0, moved = 0, overruns = 0;
    };

    LiveRequest request_;
    std::ostream& out_;
    std::ostream& err_;
    // Declared before the client, so destroyed after it: the client's ServerNews holds a reference
    // to it.
    Wake wake_;
    // Declared before made_, so the module's code is still loaded while its instances are
    // destroyed.
    std::unique_ptr<Library> library_;
    Instances made_;
    std::vector<int32_t> inputPins_, outputPins_;
    std::unique_ptr<JackClient> client_;
    std::vector<jack_port_t*> inputs_, outputs_;
    std::unique_ptr<Engine> engine_;
    // Set once in run(). reconnect() gives a new rate to the engine but leaves this one, with
    // which the timed changes were placed and confirm() works out seconds.
    uint32_t rate_ = 0;
    std::vector<MadeChange> changes_;
    std::set<std::string> warned_;
    Reported reported_;
    bool toldOverrun_ = false;
    uint64_t watchedSince_ = 0;
    uint64_t reconnects_ = 0;
};

}  // namespace

int liveCommand(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    // Outside the try, and a plain Failure from run() is not caught either: both go to the caller.
    // Only JackTrouble becomes status 3 here, after Live has been destroyed.
    LiveRequest request = parseLiveRequest(arguments);
    try {
        Live live(std::move(request), out, err);
        return live.run();
    } catch (const JackTrouble& trouble) {
        err << "semhost: " << oneLine(trouble.what()) << '\n';
        return 3;
    }
}

}  // namespace semhost
