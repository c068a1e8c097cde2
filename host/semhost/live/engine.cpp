/*
 * Runs one JACK period from start to end on the process thread. The process method reads the frame
 * clock and clears the outputs, collects the settings changes now due, then runs the stages one
 * after another; a stage's sends come back through LiveHost into Engine::send and land in the next
 * stage's stream or in an output port. All stages finish before the changes are confirmed through
 * the ring, and the time taken decides whether later periods pass around the modules. An engine
 * needs bind before its first period, since the JACK library pointer and the ports come from
 * there.
 */
#include "host/semhost/live/engine.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace semhost::live {

namespace {

// Items a stream between two chained instances holds in one period: a full
// JACK MIDI port holds fewer.
constexpr std::size_t streamCapacity = 4096;
// Settings changes made in one period; more wait for the next.
constexpr std::size_t dueCapacity = 64;

// How many bytes a message that starts with this status byte has, when it
// fits a MIDI word; 0 for a data byte and for system exclusive, whose length
// is its own.
uint32_t messageLength(uint8_t status) {
    if (status < 0x80) return 0;
    // The mask catches both 0xC0 and 0xD0, program change and channel pressure, which carry one
    // data byte; other channel messages carry two.
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;
    switch (status) {
    case 0xF0:
    case 0xF7: return 0;
    case 0xF1:
    case 0xF3: return 2;
    case 0xF2: return 3;
    default: return 1;  // tune request, real time, and the undefined ones
    }
}

bool isProgramChange(uint32_t word) { return (word & 0xF0) == 0xC0; }

void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
    // One writer: a plain add, without the cost of a locked one.
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

int32_t LiveHost::answer(const Request& request) noexcept {
    switch (request.code) {
    case requestGetClock: return static_cast<int32_t>(clock);
    case requestGetPinCount: return pinCount;
    case requestGetPinHostValue:
        // The sign is tested before the cast, which would turn -1 into a huge index; an index
        // outside the table answers 0.
        return request.index >= 0 && std::size_t(request.index) < hostValues.size() ? hostValues[request.index] : 0;
    case requestSendMidi:
        // A send of a record other than the one being called, or one while
        // no period is processed.
        if (takeMidi) return takeMidi(*this, request.index, request.value, request.pointer);
        if (engine) bump(engine->counters_.outsidePeriods);
        return 0;
    default: return 0;
    }
}

// The downcast holds because runStage installs this function on LiveHost objects only, and engine
// is set there because the constructor linked the host to its stage.
int32_t LiveHost::taken(Host& host, int32_t pin, int32_t word, intptr_t clock) noexcept {
    LiveHost& self = static_cast<LiveHost&>(host);
    return self.engine->send(self.stage, pin, static_cast<uint32_t>(word), static_cast<uint32_t>(clock));
}

// Links the hosts back to this engine and sizes the buffers a period uses. Output pins must lie in
// 0 to pinCount - 1, as they index outputSlot_ unchecked.
Engine::Engine(std::vector<Stage> stages, std::vector<int32_t> inputPins, std::vector<int32_t> outputPins,
               int32_t pinCount, OnOverrun onOverrun)
    : stages_(std::move(stages)),
      inputPins_(std::move(inputPins)),
      outputPins_(std::move(outputPins)),
      outputSlot_(std::size_t(std::max(pinCount, 0)), -1),
      onOverrun_(onOverrun) {
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        stages_[s].host->engine = this;
        stages_[s].host->stage = s;
    }
    for (std::size_t slot = 0; slot < outputPins_.size(); ++slot)
        outputSlot_[std::size_t(outputPins_[slot])] = int32_t(slot);
    chainPin_ = outputPins_.empty() ? -1 : outputPins_.front();
    // One stream sits between two neighbours, so three stages need two; the test for empty keeps
    // the unsigned subtraction from wrapping.
    streams_.resize(stages_.empty() ? 0 : stages_.size() - 1);
    for (Stream& stream : streams_) stream.items.resize(streamCapacity);
    due_.resize(dueCapacity);
    dueNext_.resize(stages_.size());
    inputBuffers_.resize(inputPins_.size());
    inputCounts_.resize(inputPins_.size());
    inputNext_.resize(inputPins_.size());
    outputs_.resize(outputPins_.size());
}

// The hosts must still exist here. A send after this finds no engine and is answered with 0.
Engine::~Engine() {
    for (const Stage& stage : stages_) stage.host->engine = nullptr;
}

// Needs a port for each output pin and no more input ports than input pins, because the buffers
// were sized by the pins.
void Engine::bind(const JackLibrary& jack, jack_client_t* client, std::vector<jack_port_t*> inputs,
                  std::vector<jack_port_t*> outputs) {
    jack_ = &jack;
    client_ = client;
    inputPorts_ = std::move(inputs);
    for (std::size_t slot = 0; slot < outputs_.size(); ++slot) outputs_[slot].port = outputs[slot];
    rebase_ = true;
}

void Engine::setTimedChanges(std::vector<Change> changes) {
    // Stable, so that changes at the same position are made in the order they were given and the
    // last one's value stays.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.position < b.position; });
    timed_ = std::move(changes);
    timedNext_ = 0;
}

uint64_t Engine::monotonicNanoseconds() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

bool Engine::overrunAction(uint32_t& frame) const {
    // The acquire pairs with the release store in process: whoever sees the flag also sees the
    // frame stored before it.
    if (!bypassing_.load(std::memory_order_acquire)) return false;
    frame = bypassFrame_.load(std::memory_order_relaxed);
    return true;
}

Entry Engine::busy(uint32_t& instance, uint64_t& since) const {
    const uint32_t now = busy_.load(std::memory_order_relaxed);
    since = busySince_.load(std::memory_order_relaxed);
    // Unpacks what markBusy stored: the instance number counts from one, so the first stage reads
    // as 1, and 0 means that no call is running.
    instance = now >> 8;
    return static_cast<Entry>(now & 0xFF);
}

int Engine::process(jack_nframes_t frames) noexcept {
    const uint64_t started = monotonicNanoseconds();
    busySince_.store(started, std::memory_order_relaxed);
    startPeriod(frames);
    // Relaxed is enough here, as this thread is the one that sets the flag.
    if (bypassing_.load(std::memory_order_relaxed)) {
        passThrough(frames);
    } else {
        takeChanges(position_, frames);
        for (std::size_t s = 0; s < stages_.size(); ++s) runStage(s, frames);
        // Confirmed after the stages have run, because the first stage fills in due.resent while
        // it handles the change.
        for (std::size_t d = 0; d < dueCount_; ++d) {
            const Due& due = due_[d];
            bump(counters_.settingChanges);
            if (due.resent) {
                bump(counters_.resends);
                bump(counters_.resentMessages, due.resent);
            }
            // The ring is as deep as the requests'; a full one loses a confirmation, not the change.
            applied_.push(Applied{due.change.id, periodFrame_ + due.offset, position_ + due.offset, due.resent});
        }
    }
    busy_.store(0, std::memory_order_relaxed);
    bump(counters_.periods);

    const uint32_t rate = toldRate_ ? toldRate_ : 48000;
    const uint64_t elapsed = monotonicNanoseconds() - started;
    // Compares elapsed time with frames / rate, multiplied out to stay in integers. For 256 frames
    // at 48000 the limit is 5333333.3 ns, so 5333334 ns is an overrun and 5333333 ns is not.
    if (elapsed * rate > uint64_t(frames) * 1000000000u) {
        bump(counters_.overruns);
        // This period's output is already written, so the bypass takes effect from the next one.
        // The frame is stored first, and just once, so it stays that of the first overrun.
        if (onOverrun_ != OnOverrun::report && !bypassing_.load(std::memory_order_relaxed)) {
            bypassFrame_.store(periodFrame_, std::memory_order_relaxed);
            bypassing_.store(true, std::memory_order_release);
        }
    }
    return 0;
}

void Engine::startPeriod(jack_nframes_t frames) noexcept {
    frames_ = frames;
    periodFrame_ = jack_->last_frame_time(client_);
    // The 32-bit subtraction gives the right step across a wrap: from 0xFFFFFF80 to 0x80 is 256
    // frames. If periods were skipped, the gap is counted too. After bind there is no earlier
    // frame to compare with, so position_ stays as it is.
    if (rebase_)
        rebase_ = false;
    else
        position_ += uint32_t(periodFrame_ - lastFrame_);  // JACK's frames wrap; their differences do not
    lastFrame_ = periodFrame_;

    for (std::size_t i = 0; i < inputPorts_.size(); ++i) {
        inputBuffers_[i] = jack_->port_get_buffer(inputPorts_[i], frames);
        inputCounts_[i] = jack_->midi_get_event_count(inputBuffers_[i]);
        inputNext_[i] = 0;
    }
    for (Output& output : outputs_) {
        output.buffer = jack_->port_get_buffer(output.port, frames);
        // JACK wants a MIDI output buffer cleared in every cycle before events are reserved in it,
        // even when nothing will be written.
        jack_->midi_clear_buffer(output.buffer);
        output.lastFrame = 0;
    }
    for (Stream& stream : streams_) stream.count = 0;

    // The server may change either while playing; the instances hear of it
    // here, on the one thread that calls them.
    const uint32_t rate = sampleRate_.load(std::memory_order_relaxed);
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        if (rate != toldRate_ || frames != toldBlock_) markBusy(s, Entry::dispatcher);
        if (rate != toldRate_) stages_[s].instance->dispatch(dispatchSetSampleRate, 0, 0, 0, float(rate));
        if (frames != toldBlock_) stages_[s].instance->dispatch(dispatchSetBlockSize, 0, int32_t(frames));
    }
    // Stored after the loop, so that every stage is compared with the old values and hears of the
    // change.
    toldRate_ = rate;
    toldBlock_ = frames;
}

// Fills due_ in order of offset, which runStage relies on: requests from the ring come first at
// offset 0, then timed changes by position. With start 48000 and 256 frames, a change at 48100
// gets offset 100. What does not fit stays queued, and a timed change left over from an earlier
// period gets offset 0.
void Engine::takeChanges(uint64_t start, jack_nframes_t frames) noexcept {
    dueCount_ = 0;
    Change change;
    while (dueCount_ < due_.size() && requests_.pop(change)) due_[dueCount_++] = Due{change, 0, 0};
    while (timedNext_ < timed_.size() && dueCount_ < due_.size() && timed_[timedNext_].position < start + frames) {
        const Change& timed = timed_[timedNext_++];
        due_[dueCount_++] = Due{timed, uint32_t(timed.position > start ? timed.position - start : 0), 0};
    }
}

// Merges the ports' events into one sequence by frame, looking at the next event of each port in
// every round, and calls next with each message as an Item.
template <class Next>
void Engine::walkInputs(Next&& next) noexcept {
    const std::size_t ports = inputPorts_.size();
    for (;;) {
        // The earliest next event over the ports; the first port's at a tie.
        std::size_t best = ports;
        jack_midi_event_t event{}, candidate{};
        for (std::size_t i = 0; i < ports; ++i) {
            if (inputNext_[i] >= inputCounts_[i]) continue;
            if (jack_->midi_event_get(&candidate, inputBuffers_[i], inputNext_[i]) != 0) {
                // A port whose event cannot be read is given up for the rest of the period;
                // otherwise the loop would try the same event forever.
                inputNext_[i] = inputCounts_[i];
                continue;
            }
            if (best == ports || candidate.time < event.time) {
                best = i;
                event = candidate;
            }
        }
        if (best == ports) return;
        ++inputNext_[best];
        // An empty event has no status byte to read, and later code counts on at least one byte.
        if (event.size == 0) continue;
        const uint8_t status = event.buffer[0];
        bump(counters_.messagesIn);
        if (status >= 0x80 && status < 0xF0) bump(counters_.channelIn[status & 0x0F]);
        Item item{event.time, 0, nullptr, 0};
        // Packs the first byte lowest, so 90 3C 64 becomes 0x643C90. The size must match the
        // status exactly; a program change of three bytes travels as bytes instead.
        if (event.size <= 3 && messageLength(status) == event.size) {
            for (std::size_t b = 0; b < event.size; ++b) item.word |= uint32_t(event.buffer[b]) << (8 * b);
        } else {
            // Points into the port's buffer without copying. That holds for this period, and
            // startPeriod empties the streams before the next.
            item.bytes = event.buffer;
            item.size = uint32_t(event.size);
        }
        next(item);
    }
}

// Plays the whole period through one stage. Each stage starts again at the first due change, so
// all of them get the same changes, and a change at the same frame as a message is made before it.
void Engine::runStage(std::size_t s, jack_nframes_t) noexcept {
    Stage& stage = stages_[s];
    LiveHost& host = *stage.host;
    const Instance::Calling calling(stage.instance);
    host.takeMidi = &LiveHost::taken;
    host.clock = 0;
    markBusy(s, Entry::processingEntry);
    stage.instance->processCalled();
    std::size_t d = 0;
    auto handle = [&](const Item& item) {
        while (d < dueCount_ && due_[d].offset <= item.frame) change(s, due_[d++]);
        if (item.bytes)
            passOn(s, item);
        else
            deliver(s, item);
    };
    // The previous stage has finished its period by now, so its stream is complete and in frame
    // order.
    if (s == 0) {
        walkInputs(handle);
    } else {
        const Stream& in = streams_[s - 1];
        for (std::size_t i = 0; i < in.count; ++i) handle(in.items[i]);
    }
    while (d < dueCount_) change(s, due_[d++]);
    // From here a send is no longer routed but counted as outside a period.
    host.takeMidi = nullptr;
}

void Engine::change(std::size_t s, Due& due) noexcept {
    Stage& stage = stages_[s];
    LiveHost& host = *stage.host;
    const int32_t pin = due.change.pin;
    // The value's low bytes, as wide as the pin's type, as run writes them.
    const uint32_t word = static_cast<uint32_t>(due.change.value);
    // Lowest byte first: 300 gives 2C 01 00 00, of which a two-byte variable takes 2C 01. A
    // variable may be at most four bytes wide. It is written before the status event, so the
    // module finds the new value when it is told.
    const uint8_t bytes[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
    if (const Variable& variable = stage.variables[std::size_t(pin)]; variable.address)
        std::memcpy(variable.address, bytes, variable.bytes);
    host.clock = due.offset;
    // Engine::send counts up from here, so after the call this is the number of messages sent in
    // answer to the event.
    host.answers = 0;
    markBusy(s, Entry::eventEntry);
    stage.instance->deliverCalled(ModuleEvent{0, eventPinStatus, 0, 0, pin});
    if (s == 0) due.resent = host.answers;
}

void Engine::deliver(std::size_t s, const Item& item) noexcept {
    Stage& stage = stages_[s];
    LiveHost& host = *stage.host;
    host.clock = item.frame;
    host.answers = 0;
    markBusy(s, Entry::eventEntry);
    stage.instance->deliverCalled(ModuleEvent{item.frame, eventMidi, static_cast<int32_t>(item.word), 0, 0});
    // Counts a single answer with the same status byte, and so the same channel, but another
    // program: 0x05C0 answered by 0x07C0 counts, while 0x07C1 does not.
    if (s == 0 && isProgramChange(item.word) && host.answers == 1 && (host.lastAnswer & 0xFF) == (item.word & 0xFF) &&
        (host.lastAnswer & 0xFF00) != (item.word & 0xFF00))
        bump(counters_.programChangesRewritten);
}

// The bytes take their place in the next stream among the words, so their order relative to other
// messages is kept.
void Engine::passOn(std::size_t s, const Item& item) noexcept {
    if (s + 1 < stages_.size())
        push(streams_[s], item);
    else if (!outputs_.empty())
        writeBytes(outputs_.front(), item.frame, item.bytes, item.size);
    else
        bump(counters_.otherPins);
}

void Engine::passThrough(jack_nframes_t) noexcept {
    walkInputs([this](const Item& item) {
        if (onOverrun_ == OnOverrun::mute || outputs_.empty())
            bump(counters_.muted);
        else if (item.bytes)
            writeBytes(outputs_.front(), item.frame, item.bytes, item.size);
        else
            writeWord(outputs_.front(), item.frame, item.word);
    });
}

int32_t Engine::send(std::size_t s, int32_t pin, uint32_t word, uint32_t clock) noexcept {
    LiveHost& host = *stages_[s].host;
    // Counted before routing, so change and deliver also see messages that are dropped below.
    ++host.answers;
    host.lastAnswer = word;
    if (s + 1 == stages_.size()) {
        const int32_t slot = pin >= 0 && std::size_t(pin) < outputSlot_.size() ? outputSlot_[std::size_t(pin)] : -1;
        if (slot < 0) [[unlikely]] {
            bump(counters_.otherPins);
            return 0;
        }
        writeWord(outputs_[std::size_t(slot)], clock, word);
        return 0;
    }
    if (pin != chainPin_) [[unlikely]] {
        bump(counters_.otherPins);
        return 0;
    }
    // The next stage could not take this as a MIDI word: it starts with a data byte or a system
    // exclusive status.
    if (messageLength(uint8_t(word)) == 0) [[unlikely]] {
        bump(counters_.notMessages);
        return 0;
    }
    push(streams_[s], Item{clock, word, nullptr, 0});
    return 0;
}

uint32_t Engine::placed(uint32_t frame, uint32_t last) noexcept {
    // JACK takes a port's events in order and within the period; a clock
    // before the last one written or past the period is moved to the
    // nearest frame that is neither.
    if (frame >= last && frame < frames_) [[likely]]
        return frame;
    bump(counters_.moved);
    // With 256 frames, frame 300 moves to 255; after a message at 100, frame 90 moves to 100. A
    // period of no frames yields last.
    return frame < last ? last : std::max(last, frames_ ? frames_ - 1 : 0);
}

void Engine::push(Stream& stream, const Item& item) noexcept {
    if (stream.count == stream.items.size()) {
        bump(counters_.lost);
        return;
    }
    Item& slot = stream.items[stream.count];
    slot = item;
    // Keeps the stream's frames from falling, which the next stage needs to make its changes at
    // the right point.
    slot.frame = placed(item.frame, stream.count ? stream.items[stream.count - 1].frame : 0);
    ++stream.count;
}

void Engine::writeWord(Output& output, uint32_t frame, uint32_t word) noexcept {
    const uint32_t size = messageLength(uint8_t(word));
    if (size == 0) [[unlikely]] {
        bump(counters_.notMessages);
        return;
    }
    const jack_midi_data_t bytes[3] = {jack_midi_data_t(word), jack_midi_data_t(word >> 8),
                                       jack_midi_data_t(word >> 16)};
    // Only the first size bytes are sent, so a program change leaves the third one out.
    writeBytes(output, frame, bytes, size);
}

void Engine::writeBytes(Output& output, uint32_t frame, const jack_midi_data_t* bytes, uint32_t size) noexcept {
    frame = placed(frame, output.lastFrame);
    jack_midi_data_t* at = jack_->midi_event_reserve(output.buffer, frame, size);
    // JACK returns null when the buffer has no room; lastFrame then stays, so a lost message does
    // not push back later ones.
    if (!at) [[unlikely]] {
        bump(counters_.lost);
        return;
    }
    std::memcpy(at, bytes, size);
    output.lastFrame = frame;
    bump(counters_.messagesOut);
    // Channel messages are counted by the status byte's low four bits: 0x93 goes to index 3.
    if (bytes[0] >= 0x80 && bytes[0] < 0xF0) bump(counters_.channelOut[bytes[0] & 0x0F]);
}

}  // namespace semhost::live
