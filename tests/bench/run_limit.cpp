// The least work `semhost run` can do with the same module calls: one pass
// over each track of a Standard MIDI File held whole in memory, every channel
// message handed to the module's event entry, the processing entry called
// once for each tick of a track that has events, and what the module answers
// written back over the message's own bytes. No merge of the tracks, no
// second buffer, no check beyond what the walk needs: the yardstick that
// tests/host/bench/run-host-bench sets semhost's instructions against.
//
//   run_limit MODULE INPUT.mid OUTPUT.mid [PIN=VALUE]...
//   run_limit MODULE --out-dir DIR INPUT.mid... [PIN=VALUE]...   (one instance a file, as a batch)
//
// VALUE is the value written to the pin's variable (a choice's value, not its
// label: "Program In=6" is 3=5). Prints the channel messages handed in and
// the answers that differed from them; an answer that does not fit in place
// (another status, more than one message) is counted and left out, which
// semhost would not do, so a count above 0 makes the comparison void.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/binding/module_loader.h"

namespace {

// Where the callback writes the answer: the message's data bytes, and its
// status byte when the file has one (null under running status).
uint8_t* statusAt = nullptr;
uint8_t* dataAt = nullptr;
uint8_t status = 0;
uint32_t tick = 0;
int32_t pinCount = 0;
uint32_t answers = 0;  // of the message being handed in
uint64_t misfits = 0, rewritten = 0;

constexpr uint8_t lengths[16] = {0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 3, 2, 2, 3, 0};

int32_t MODULE_CDECL callback(ModuleBinding*, int32_t code, int32_t, int32_t value, intptr_t, float) {
    if (code == requestSendMidi) {
        const uint32_t word = static_cast<uint32_t>(value);
        if (answers++ != 0 || static_cast<uint8_t>(word) != status) {
            ++misfits;
            return 0;
        }
        const uint8_t first = static_cast<uint8_t>(word >> 8), second = static_cast<uint8_t>(word >> 16);
        rewritten += first != dataAt[0];
        dataAt[0] = first;
        if (lengths[status >> 4] == 3) dataAt[1] = second;
        return 0;
    }
    if (code == requestGetClock) return static_cast<int32_t>(tick);
    if (code == requestGetPinCount) return pinCount;
    return 0;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "run_limit: %s\n", what.c_str());
    std::exit(2);
}

uint32_t big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The one-byte case inline, as nearly every delta time of a dense track is.
inline uint32_t vlq(uint8_t*& p, const uint8_t* end) {
    if (p < end && *p < 0x80) return *p++;
    uint32_t value = 0;
    for (int i = 0; i < 4 && p < end; ++i) {
        const uint8_t byte = *p++;
        value = value << 7 | (byte & 0x7F);
        if (byte < 0x80) return value;
    }
    fail("a variable-length quantity runs past its track");
}

// One track, once: the module sees each channel message at its tick.
uint64_t playTrack(ModuleBinding* binding, uint8_t* p, const uint8_t* end) {
    EventEntry const event = binding->eventEntry;
    void* const object = binding->moduleObject;
    uint64_t messages = 0;
    uint8_t running = 0;
    uint32_t at = 0;
    bool processed = false;  // the tick at has had its processing call
    while (p < end) {
        const uint32_t delta = vlq(p, end);
        if (delta != 0) processed = false;
        at += delta;
        if (p >= end) fail("a track ends inside an event");
        if (*p >= 0xF0) {
            const uint8_t lead = *p++;
            if (lead == 0xFF) ++p;  // the meta type
            const uint32_t size = vlq(p, end);
            if (lead == 0xFF && p[-2] == 0x2F) return messages;
            p += size;
            continue;
        }
        statusAt = *p >= 0x80 ? p++ : nullptr;
        if (statusAt) running = *statusAt;
        if (running == 0) fail("running status without a status");
        dataAt = p;
        p += lengths[running >> 4] - 1;
        if (p > end) fail("a track ends inside a message");
        if (!processed) {
            tick = at;
            binding->processingEntry(object);
            processed = true;
        }
        status = running;
        answers = 0;
        const ModuleEvent message{at, eventMidi,
                                  static_cast<int32_t>(running | uint32_t(dataAt[0]) << 8 |
                                                       uint32_t(lengths[running >> 4] == 3 ? dataAt[1] : 0) << 16),
                                  0, 0};
        event(object, &message);
        if (answers != 1) misfits += answers == 0;
        ++messages;
    }
    return messages;
}

struct Setting {
    unsigned pin;
    int16_t value;
};

// One file through a fresh instance, set up as semhost sets one up: sample
// rate, block size, the pins described, open, the settings written.
uint64_t playFile(MakeModuleFunction make, const char* input, const char* output,
                  const std::vector<Setting>& settings) {
    std::FILE* in = std::fopen(input, "rb");
    if (!in) fail(std::string(input) + ": cannot be opened");
    std::fseek(in, 0, SEEK_END);
    const std::size_t size = static_cast<std::size_t>(std::ftell(in));
    std::fseek(in, 0, SEEK_SET);
    const std::unique_ptr<uint8_t[]> file(new uint8_t[size]);  // not zeroed: every byte is read over
    if (std::fread(file.get(), 1, size, in) != size) fail(std::string(input) + ": cannot be read");
    std::fclose(in);

    ModuleBinding* binding = make(0, moduleKindInstance, &callback, 0);
    if (!binding) fail("makeModule answered null");
    binding->dispatcherEntry(binding, dispatchSetSampleRate, 0, 0, 0, 44100.0f);
    binding->dispatcherEntry(binding, dispatchSetBlockSize, 0, 512, 0, 0.0f);
    std::vector<PinProperties> pins;
    for (PinProperties pin{}; binding->dispatcherEntry(binding, dispatchGetPinProperties, int32_t(pins.size()), 0,
                                                       reinterpret_cast<intptr_t>(&pin), 0.0f) != 0;
         pin = PinProperties{})
        pins.push_back(pin);
    pinCount = static_cast<int32_t>(pins.size());
    binding->dispatcherEntry(binding, dispatchOpen, 0, 0, 0, 0.0f);
    for (const Setting& setting : settings) {
        if (setting.pin >= pins.size() || !pins[setting.pin].variable) fail("a setting names a pin with no variable");
        std::memcpy(pins[setting.pin].variable, &setting.value, sizeof setting.value);
    }

    uint64_t messages = 0;
    const uint8_t* const end = file.get() + size;
    if (size < 14 || std::memcmp(file.get(), "MThd", 4) != 0) fail(std::string(input) + ": no MThd");
    for (uint8_t* chunk = file.get() + 8 + big32(file.get() + 4); end - chunk >= 8;) {
        const uint32_t length = big32(chunk + 4);
        uint8_t* body = chunk + 8;
        if (length > std::size_t(end - body)) fail(std::string(input) + ": a chunk runs past the file");
        if (std::memcmp(chunk, "MTrk", 4) == 0) messages += playTrack(binding, body, body + length);
        chunk = body + length;
    }
    binding->dispatcherEntry(binding, dispatchClose, 0, 0, 0, 0.0f);

    std::FILE* out = std::fopen(output, "wb");
    if (!out || std::fwrite(file.get(), 1, size, out) != size || std::fclose(out) != 0)
        fail(std::string(output) + ": cannot be written");
    return messages;
}

}  // namespace

int main(int argc, char** argv) {
    const char* const usage =
        "usage: run_limit MODULE INPUT.mid OUTPUT.mid [PIN=VALUE]...\n"
        "       run_limit MODULE --out-dir DIR INPUT.mid... [PIN=VALUE]...";
    if (argc < 4) fail(usage);
    std::string error;
    const std::unique_ptr<semhost::Library> library = semhost::Library::load(argv[1], error);
    if (!library) fail(std::string(argv[1]) + ": " + error);
    const MakeModuleFunction make = library->makeModule();
    if (!make) fail("no makeModule");

    const bool batch = std::strcmp(argv[2], "--out-dir") == 0;
    std::vector<Setting> settings;
    std::vector<const char*> inputs;
    for (int i = batch ? 4 : 2; i < argc; ++i) {
        unsigned pin = 0;
        int value = 0;
        if (std::strchr(argv[i], '=') && std::sscanf(argv[i], "%u=%d", &pin, &value) == 2)
            settings.push_back({pin, static_cast<int16_t>(value)});
        else
            inputs.push_back(argv[i]);
    }
    uint64_t messages = 0;
    if (!batch) {
        if (inputs.size() != 2) fail(usage);
        messages = playFile(make, inputs[0], inputs[1], settings);
    } else {
        for (const char* input : inputs) {
            const char* slash = std::strrchr(input, '/');
            const std::string output = std::string(argv[3]) + "/" + (slash ? slash + 1 : input);
            messages += playFile(make, input, output.c_str(), settings);
        }
    }
    std::printf("messagesIn %llu rewritten %llu misfits %llu\n", static_cast<unsigned long long>(messages),
                static_cast<unsigned long long>(rewritten), static_cast<unsigned long long>(misfits));
    return misfits ? 1 : 0;
}
