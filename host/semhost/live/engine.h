// The live host's real-time part: what the JACK process callback does with
// one period. It takes the messages of the input ports in frame order, hands
// each to the module with its frame offset as its clock, and writes what the
// module sends at the frame it names, within the same period. Settings
// changes come in through a ring and are made at the start of a period (or
// at the frame of an --at); what was made goes back through another ring.
//
// Nothing here allocates, locks, waits or makes a system call while a period
// is processed: every buffer is made when the engine is, for the largest
// period JACK has.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "host/binding/binding.h"
#include "host/semhost/live/jack_library.h"
#include "host/semhost/live/ring.h"

namespace semhost::live {

// What the host does once a period took longer than the period lasts.
enum class OnOverrun { report, bypass, mute };

// A setting change for the process thread: the pin's value, and the id by
// which the control thread knows it.
struct Change {
    uint64_t position = 0;  // frames since the start; 0 for "at the next period"
    int32_t pin = 0;
    int64_t value = 0;
    uint32_t id = 0;
};

// A change made, as the process thread hands it back.
struct Applied {
    uint32_t id = 0;
    uint32_t frame = 0;     // the JACK frame its status event and the module's answer went out at
    uint64_t position = 0;  // frames since the start
    uint32_t resent = 0;    // messages the first instance sent in answer
};

// Counted by the process thread, read by the others at any time.
struct Counters {
    std::atomic<uint64_t> periods{0}, messagesIn{0}, messagesOut{0}, lost{0}, moved{0}, overruns{0}, notMessages{0},
        otherPins{0}, outsidePeriods{0}, muted{0}, settingChanges{0}, resends{0}, resentMessages{0},
        programChangesRewritten{0};
    std::array<std::atomic<uint64_t>, 16> channelIn{}, channelOut{};
};

class Engine;

// Answers one instance: the clock is the frame offset being played, and what
// it sends while a period is processed goes to the engine. Made before its
// instance, which holds it from makeModule on; before the engine takes it a
// send goes nowhere.
class LiveHost : public Host {
public:
    explicit LiveHost(int32_t pins) : pinCount(pins) { hearsIdleNotices = false; }
    int32_t answer(const Request& request) noexcept override;

    int32_t pinCount;
    Engine* engine = nullptr;
    std::size_t stage = 0;
    uint32_t clock = 0;
    uint32_t answers = 0, lastAnswer = 0;  // sends since the engine last cleared them
    std::vector<int32_t> hostValues;       // by pin index: what getPinHostValue answers

    static int32_t taken(Host& host, int32_t pin, int32_t word, intptr_t clock) noexcept;
};

class Engine {
public:
    // The instances are chained in order: the first one's MIDI inputs are
    // the input ports, each one's first MIDI output feeds the next one's
    // first MIDI input, and the last one's MIDI outputs are the output
    // ports. Each instance's pins (indexes, variables) come with it.
    // A setting's variable in the module and its width; null for a pin
    // that is no setting.
    struct Variable {
        void* address = nullptr;
        std::size_t bytes = 0;
    };
    struct Stage {
        Instance* instance;
        LiveHost* host;
        std::vector<Variable> variables;  // by pin index
    };
    Engine(std::vector<Stage> stages, std::vector<int32_t> inputPins, std::vector<int32_t> outputPins, int32_t pinCount,
           OnOverrun onOverrun);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // The ports of a connection, in the order of the pins given above; set
    // while the client is not active. The positions of the changes go on
    // from where the last connection stopped.
    void bind(const JackLibrary& jack, jack_client_t* client, std::vector<jack_port_t*> inputs,
              std::vector<jack_port_t*> outputs);
    // The changes of --at, by position, made before the first period.
    void setTimedChanges(std::vector<Change> changes);
    // The sample rate and largest period of the connection; the process
    // thread tells the instances when they change.
    void setSampleRate(uint32_t rate) { sampleRate_.store(rate, std::memory_order_relaxed); }
    // What the instances were told while the client was not active.
    void told(uint32_t rate, uint32_t block) {
        toldRate_ = rate;
        toldBlock_ = block;
        setSampleRate(rate);
    }

    // The JACK process callback's work.
    int process(jack_nframes_t frames) noexcept;

    // The control thread's side.
    bool requestChange(const Change& change) noexcept { return requests_.push(change); }
    bool takeApplied(Applied& applied) noexcept { return applied_.pop(applied); }
    const Counters& counters() const { return counters_; }
    // When bypass or mute began (its period's JACK frame); false before.
    bool overrunAction(uint32_t& frame) const;
    // The module call running now and for how long, in nanoseconds of the
    // monotonic clock since it began; Entry::none when none is.
    Entry busy(uint32_t& instance, uint64_t& since) const;

    static uint64_t monotonicNanoseconds() noexcept;

private:
    // One message in a stream: a MIDI word for the module, or bytes that
    // pass around it (system exclusive, anything that is no word).
    struct Item {
        uint32_t frame;
        uint32_t word;                  // when bytes is null
        const jack_midi_data_t* bytes;  // what passes around the module
        uint32_t size;
    };
    struct Stream {
        std::vector<Item> items;  // reserved once, never grown past it
        std::size_t count = 0;
    };
    struct Output {
        jack_port_t* port = nullptr;
        void* buffer = nullptr;
        uint32_t lastFrame = 0;
    };
    friend class LiveHost;
    struct Due;

    void startPeriod(jack_nframes_t frames) noexcept;
    void takeChanges(uint64_t start, jack_nframes_t frames) noexcept;
    void runStage(std::size_t s, jack_nframes_t frames) noexcept;
    template <class Next>
    void walkInputs(Next&& next) noexcept;
    void deliver(std::size_t s, const Item& item) noexcept;
    void change(std::size_t s, Due& due) noexcept;
    void passOn(std::size_t s, const Item& item) noexcept;  // around the module
    void passThrough(jack_nframes_t frames) noexcept;       // every input straight out, no module
    int32_t send(std::size_t s, int32_t pin, uint32_t word, uint32_t clock) noexcept;
    void writeBytes(Output& output, uint32_t frame, const jack_midi_data_t* bytes, uint32_t size) noexcept;
    void writeWord(Output& output, uint32_t frame, uint32_t word) noexcept;
    void push(Stream& stream, const Item& item) noexcept;
    uint32_t placed(uint32_t frame, uint32_t last) noexcept;
    void markBusy(std::size_t s, Entry entry) noexcept {
        busy_.store(uint32_t(s + 1) << 8 | uint32_t(entry), std::memory_order_relaxed);
    }

    std::vector<Stage> stages_;
    std::vector<int32_t> inputPins_, outputPins_;
    std::vector<int32_t> outputSlot_;  // by pin index of the last instance; -1 for none
    int32_t chainPin_ = -1;            // the first MIDI output pin, which feeds the next instance
    OnOverrun onOverrun_;

    const JackLibrary* jack_ = nullptr;
    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> inputPorts_;
    std::vector<void*> inputBuffers_;
    std::vector<uint32_t> inputCounts_, inputNext_;
    std::vector<Output> outputs_;
    std::vector<Stream> streams_;  // streams_[s] feeds stage s + 1
    // Settings changes of this period, each with its offset.
    struct Due {
        Change change;
        uint32_t offset;
        uint32_t resent;
    };
    std::vector<Due> due_;
    std::size_t dueCount_ = 0;
    std::vector<std::size_t> dueNext_;  // per stage

    std::vector<Change> timed_;  // by position
    std::size_t timedNext_ = 0;
    uint64_t position_ = 0;      // frames since the start, at the start of this period
    uint32_t lastFrame_ = 0;     // the JACK frame of the last period's start
    bool rebase_ = true;         // a new connection: its first period goes on from position_
    jack_nframes_t frames_ = 0;  // this period's length
    uint32_t periodFrame_ = 0;   // the JACK frame of this period's start
    uint32_t toldRate_ = 0, toldBlock_ = 0;
    std::atomic<uint32_t> sampleRate_{0};

    Ring<Change, 256> requests_;
    Ring<Applied, 256> applied_;
    Counters counters_;
    std::atomic<bool> bypassing_{false};
    std::atomic<uint32_t> bypassFrame_{0};
    std::atomic<uint32_t> busy_{0};
    std::atomic<uint64_t> busySince_{0};
};

}  // namespace semhost::live
