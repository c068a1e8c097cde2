// The program remap module through its binding record: its pins and lists,
// the remapping of program changes, and the resend.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/midi_word.h"
#include "host/binding/binding.h"
#include "module/program_remap_module.h"
#include "tests/host/support/requests.h"

namespace {

using midi::programChange;
using semhost::Instance;
using semhost::RecordingHost;
using semhost::SentMidi;

// A void pointer has no type to convert from, so it is first read as ModuleBase and only then cast
// down. That second step lets the compiler correct the address if the base does not lie at the
// start of the derived object.
ProgramRemapModule& moduleOf(const Instance& instance) {
    return *static_cast<ProgramRemapModule*>(static_cast<ModuleBase*>(instance.binding()->moduleObject));
}

// Fills the whole record before asking, so a field the module leaves alone still shows the fill.
// The return value is dropped on purpose: a refused index simply yields the untouched pattern.
PinProperties pinDescription(Instance& instance, int32_t index, unsigned char fill = 0) {
    PinProperties record;
    std::memset(&record, fill, sizeof record);
    instance.describePin(index, record);
    return record;
}

// An open instance of five pins whose settings are written through the pin
// variables, as the host writes them.
struct OpenModule {
    // Declared before the instance, because members are built in order and destroyed in reverse:
    // the host exists when makeModule receives it and outlives the module that calls it.
    RecordingHost host;
    std::unique_ptr<Instance> instance = Instance::make(makeModule, host);
    int16_t* settings[5] = {};

    // Opens with all five pins, takes the variable addresses, then drops the requests this caused,
    // so a test sees only its own. Entries 0 and 1 of settings stay null, as MIDI pins have no
    // variable.
    OpenModule() {
        host.pinCount = 5;
        instance->open();
        for (int32_t pin = 2; pin <= 4; ++pin)
            settings[pin] = static_cast<int16_t*>(pinDescription(*instance, pin).variable);
        host.requests.clear();
    }
    // Writes the variables without telling the module. No resend follows until the test delivers a
    // pin status, which lets the tests separate the change from its announcement.
    void set(int16_t channel, int16_t programIn, int16_t programOut) {
        *settings[2] = channel;
        *settings[3] = programIn;
        *settings[4] = programOut;
    }
    // Sends one word through and returns what came out, checking that the host got a single
    // request. It clears earlier requests first, so a test that still needs them must read them
    // before calling this.
    uint32_t forward(uint32_t word, uint32_t clock = 100) {
        host.requests.clear();
        instance->deliverMidi(clock, word);
        const std::vector<SentMidi> sent = host.sent();
        EXPECT_EQ(host.requests.size(), 1u);
        EXPECT_EQ(sent.size(), 1u);
        // A marker for "nothing was sent", so that the caller's comparison fails as well, and an
        // empty vector is not indexed.
        return sent.empty() ? 0xDEADu : sent[0].word;
    }
};

// Splits at the commas: a text with n commas gives n + 1 entries, so empty ones between two commas
// or after a last comma are kept and would show up in the counts.
std::vector<std::string> entries(const char* list) {
    std::vector<std::string> result;
    std::string text(list);
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        result.push_back(text.substr(start, comma - start));
    result.push_back(text.substr(start));
    return result;
}

TEST(PinLayout, FivePinsAsTheHostShowsThem) {
    RecordingHost host;
    const auto instance = Instance::make(makeModule, host);
    ProgramRemapModule& module = moduleOf(*instance);
    const struct {
        const char* name;
        int32_t direction, dataType;
        void* variable;
        // Null marks a pin without a list; the loop below uses this field to decide whether texts
        // must be present or absent.
        const char* defaultText;
    } pins[] = {
        {"MIDI In", pinDirectionInput, pinDataMidi, nullptr, nullptr},
        {"MIDI Out", pinDirectionOutput, pinDataMidi, nullptr, nullptr},
        {"Channel", pinDirectionInput, pinDataEnumValue, &module.channel, "-1"},
        {"Program In", pinDirectionInput, pinDataEnumValue, &module.programIn, "0"},
        {"Program Out", pinDirectionInput, pinDataEnumValue, &module.programOut, "0"},
    };
    for (int32_t index = 0; index < 5; ++index) {
        const auto& pin = pins[index];
        const PinProperties record = pinDescription(*instance, index);
        EXPECT_STREQ(record.name, pin.name);
        EXPECT_EQ(record.direction, pin.direction) << pin.name;
        EXPECT_EQ(record.dataType, pin.dataType) << pin.name;
        // Compares addresses: the record must point at the field inside this very module object,
        // since the host changes a setting by writing through it.
        EXPECT_EQ(record.variable, pin.variable) << pin.name;
        if (pin.defaultText) {
            EXPECT_STREQ(record.defaultText, pin.defaultText) << pin.name;
            EXPECT_NE(record.choiceList, nullptr) << pin.name;
        } else {
            EXPECT_EQ(record.defaultText, nullptr) << pin.name;
            EXPECT_EQ(record.choiceList, nullptr) << pin.name;
        }
        EXPECT_EQ(record.flags, 0) << pin.name;
        EXPECT_EQ(record.reserved, 0) << pin.name;
    }
    // Describing pins is answered from the module alone, without any call back to the host, and
    // works before the instance has been opened.
    EXPECT_TRUE(host.requests.empty());
    instance->close();
}

TEST(PinLayout, WritesOnlyItsFieldsAndRefusesOtherIndexes) {
    RecordingHost host;
    const auto instance = Instance::make(makeModule, host);
    for (int32_t index : {0, 1}) {
        const PinProperties record = pinDescription(*instance, index, 0x77);
        // Index 99 is refused, so this record is nothing but the 0x77 fill. It serves as the
        // reference for the pointer fields, whose filled value depends on the pointer size.
        const PinProperties untouched = pinDescription(*instance, 99, 0x77);
        EXPECT_EQ(record.variable, untouched.variable);
        EXPECT_EQ(record.defaultText, untouched.defaultText);
        EXPECT_EQ(record.choiceList, untouched.choiceList);
        EXPECT_EQ(record.flags, untouched.flags);
        EXPECT_EQ(record.reserved, untouched.reserved);
    }
    for (int32_t index : {2, 3, 4}) {
        const PinProperties record = pinDescription(*instance, index, 0x77);
        // Four bytes of 0x77 read as one 32-bit number. These two fields are the ones the settings
        // pins must leave to the host, while the texts and the variable are written.
        EXPECT_EQ(record.flags, 0x77777777) << "pin " << index;
        EXPECT_EQ(record.reserved, 0x77777777) << "pin " << index;
    }
    // The negative indexes matter as much as 5 and 6: a check of the upper bound alone would let
    // them through to memory in front of a table.
    for (int32_t index : {5, 6, -1, INT32_MIN}) {
        PinProperties record;
        std::memset(&record, 0x77, sizeof record);
        const PinProperties before = record;
        EXPECT_EQ(instance->describePin(index, record), 0);
        EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << "index " << index;
    }
    instance->close();
}

TEST(ChoiceLists, ExactTexts) {
    RecordingHost host;
    const auto instance = Instance::make(makeModule, host);
    const char* channel = pinDescription(*instance, 2).choiceList;
    const char* programIn = pinDescription(*instance, 3).choiceList;
    const char* programOut = pinDescription(*instance, 4).choiceList;
    EXPECT_STREQ(channel, "Any=-1,1=0,2=1,3=2,4=3,5=4,6=5,7=6,8=7,9=8,10=9,11=10,12=11,13=12,14=13,15=14,16=15");
    // "Any=-1" has 6 characters, the sixteen numbered entries 61 and the commas between them 16,
    // together 83. The terminating zero is not included.
    EXPECT_EQ(std::strlen(channel), 83u);
    // The list of Program Out plus "None=-2,Any=-1,", which is 15 characters more: 805 + 15 = 820.
    EXPECT_EQ(std::strlen(programIn), 820u);
    EXPECT_EQ(std::strlen(programOut), 805u);

    const std::vector<std::string> in = entries(programIn), out = entries(programOut);
    ASSERT_EQ(in.size(), 130u);
    ASSERT_EQ(out.size(), 128u);
    EXPECT_EQ(in[0], "None=-2");
    EXPECT_EQ(in[1], "Any=-1");
    for (int v = 0; v < 128; ++v) {
        const std::string entry = std::to_string(v + 1) + "=" + std::to_string(v);
        // The two extra entries in front shift this list by 2, so value 0 stands at in[2] but at
        // out[0].
        EXPECT_EQ(in[static_cast<size_t>(v) + 2], entry);
        EXPECT_EQ(out[static_cast<size_t>(v)], entry);
    }
    // The defaults are values that the lists offer: "-1" is "Any", "0" is "1".
    EXPECT_EQ(entries(channel)[0], "Any=-1");
    EXPECT_EQ(out[0], "1=0");
    instance->close();
}

TEST(ChoiceLists, SharedByInstancesWhileVariablesAreNot) {
    RecordingHost host;
    const auto first = Instance::make(makeModule, host);
    const auto second = Instance::make(makeModule, host);
    for (int32_t index = 2; index <= 4; ++index) {
        const PinProperties a = pinDescription(*first, index), b = pinDescription(*second, index);
        // Pointers are compared, not texts: both instances must hand out the same stored list,
        // whereas each must have its own variable for a pin.
        EXPECT_EQ(a.choiceList, b.choiceList) << "pin " << index;
        EXPECT_EQ(a.defaultText, b.defaultText) << "pin " << index;
        EXPECT_NE(a.variable, b.variable) << "pin " << index;
    }
    first->close();
    second->close();
}

TEST(Identity, DescribeModuleWritesOnlyTheThreeTexts) {
    ModuleProperties properties;
    std::memset(&properties, 0x11, sizeof properties);
    EXPECT_TRUE(ProgramRemapModule::describeModule(&properties));
    EXPECT_STREQ(properties.name, "Tavrel");
    // Four bytes of the 0x11 fill, showing that the version and the host's word were left as they
    // came.
    EXPECT_EQ(properties.interfaceVersion, 0x11111111);
    EXPECT_EQ(properties.hostWord12, 0x11111111);
}

TEST(RemapModule, CreationStateAndOpen) {
    RecordingHost host;
    const auto instance = Instance::make(makeModule, host);
    ProgramRemapModule& module = moduleOf(*instance);
    // Creation leaves the channel at 0 although its default text is "-1": the module does not
    // apply its own defaults, it leaves that to the host. The first rows of the remap cases depend
    // on this.
    EXPECT_EQ(module.channel, 0);
    EXPECT_EQ(module.programIn, 0);
    EXPECT_EQ(module.programOut, 0);
    for (int16_t entry : module.lastProgram) EXPECT_EQ(entry, 0);
    EXPECT_FALSE(module.pins().exists());

    host.pinCount = 5;
    // The entry in place before the open is kept for comparison, because open is expected to
    // exchange it and to tell the host so.
    const ProcessingEntry empty = instance->binding()->processingEntry;
    instance->open();
    EXPECT_EQ(host.codes(), (std::vector<int32_t>{requestGetPinCount, requestProcessRoutineChanged}));
    EXPECT_NE(instance->binding()->processingEntry, empty);
    EXPECT_EQ(module.pins().count(), 5);
    for (int32_t pin = 0; pin < 5; ++pin) EXPECT_NE(module.pinAt(pin), nullptr);
    EXPECT_EQ(module.pinAt(2)->variable(), &module.channel);

    host.requests.clear();
    instance->open();
    // The pin count is asked for at every open, as it may have changed, but the notice about the
    // processing routine is due only when the entry really becomes another one.
    EXPECT_EQ(host.codes(), std::vector<int32_t>{requestGetPinCount}) << "the same routine is not announced again";

    host.requests.clear();
    instance->process();
    instance->process();
    // Two processing calls give two notices; a module that remembered having asked already would
    // fail here.
    EXPECT_EQ(host.codes(), (std::vector<int32_t>{requestIdleNotice, requestIdleNotice}));
    for (const auto& request : host.requests) EXPECT_TRUE(carriesOnlyItsCode(request));
    instance->close();
}

struct RemapCase {
    const char* name;
    int16_t channel, programIn, programOut;
    uint32_t in, out;
};

TEST(Remap, EveryMessageLeavesOnceWithItsProgramMapped) {
    const RemapCase cases[] = {
        {"creation values replace program 0 on channel 1 by 0", 0, 0, 0, programChange(0, 0), programChange(0, 0)},
        {"creation values leave another channel", 0, 0, 0, programChange(1, 0), programChange(1, 0)},
        {"default values leave every program", -1, 0, 0, programChange(5, 0), programChange(5, 0)},
        {"any channel, program 5 to 9", -1, 5, 9, programChange(3, 5), programChange(3, 9)},
        {"any channel, program 6 stays", -1, 5, 9, programChange(3, 6), programChange(3, 6)},
        {"channel 4 any program to 7", 3, -1, 7, programChange(3, 42), programChange(3, 7)},
        {"channel 3 stays", 3, -1, 7, programChange(2, 42), programChange(2, 42)},
        {"none never matches", -1, -2, 7, programChange(0, 0), programChange(0, 0)},
        {"none never matches a high program", -1, -2, 7, programChange(0, 0xFE), programChange(0, 0xFE)},
        {"data byte 0x80 matches only any", 0, -1, 3, programChange(0, 0x80), programChange(0, 3)},
        {"data byte 0x80 is not program 0", 0, 0, 3, programChange(0, 0x80), programChange(0, 0x80)},
        {"second data byte kept", -1, 5, 9, programChange(2, 5) | 0x7F0000u, programChange(2, 9) | 0x7F0000u},
        {"top byte of a program change cleared", -1, 5, 9, programChange(2, 5) | 0xAB000000u, programChange(2, 9)},
        {"top byte of a note cleared", -1, -1, 9, 0xAB7F3C90u, 0x007F3C90u},
        {"controller untouched", -1, -1, 9, 0x00400BB1u, 0x00400BB1u},
        {"system message keeps all 32 bits", -1, -1, 9, 0xAB0102F0u, 0xAB0102F0u},
        {"system real time keeps all 32 bits", -1, -1, 9, 0xFF0000FFu, 0xFF0000FFu},
        {"low byte below 0x80 judged by its upper nibble", -1, -1, 9, 0xAB002140u, 0x00002140u},
        {"a data-byte status 0x0C is no program change", -1, -1, 9, 0x0000050Cu, 0x0000050Cu},
    };
    for (const auto& c : cases) {
        // A new module for each row, so that neither settings nor recorded programs carry over
        // from the row before.
        OpenModule module;
        module.set(c.channel, c.programIn, c.programOut);
        // In a program change the status is the low byte and the program the next one up. Program
        // 5 on channel index 3 arrives as 0x05C3 and, with 5 mapped to 9, leaves as 0x09C3.
        EXPECT_EQ(module.forward(c.in), c.out) << c.name;
    }
}

TEST(Remap, ForwardedMessagesKeepTheirClockAndOrder) {
    OpenModule module;
    module.set(-1, 5, 9);
    // The clocks run 7, 7, the largest 32-bit value and then 0. A module that sorted by clock, or
    // compared clocks as signed numbers, would change the order. The pin number 0 in these entries
    // is not used for delivery.
    const std::vector<SentMidi> input = {
        {0, 7, 0x00403C90u}, {0, 7, programChange(1, 5)}, {0, 0xFFFFFFFFu, 0x00003C80u}, {0, 0, programChange(1, 4)}};
    for (const SentMidi& message : input) module.instance->deliverMidi(message.clock, message.word);
    const std::vector<SentMidi> expected = {
        {1, 7, 0x00403C90u}, {1, 7, programChange(1, 9)}, {1, 0xFFFFFFFFu, 0x00003C80u}, {1, 0, programChange(1, 4)}};
    EXPECT_EQ(module.host.sent(), expected);
    EXPECT_EQ(module.host.requests.size(), expected.size());
    for (const auto& request : module.host.requests) {
        EXPECT_EQ(request.binding, module.instance->binding());
        EXPECT_EQ(request.floatValue, 0.0f);
    }
}

TEST(Remap, RecordsTheIncomingProgramOnly) {
    OpenModule module;
    module.set(-1, 5, 9);
    ProgramRemapModule& state = moduleOf(*module.instance);
    module.forward(programChange(0, 5));
    // 0xC8 is 200, beyond the MIDI data range; the whole byte must be recorded and not its lower
    // seven bits, which would give 72.
    module.forward(programChange(3, 0xC8));
    // Sent on channel index 3 as well, so a module that recorded it would overwrite the 0xC8
    // checked below with 0x2A.
    module.forward(0x00002AB3u);  // a controller records nothing
    EXPECT_EQ(state.lastProgram[0], 5) << "not its replacement 9";
    EXPECT_EQ(state.lastProgram[3], 0xC8);
    for (int ch : {1, 2, 4, 15}) EXPECT_EQ(state.lastProgram[ch], 0);
}

// The expected resend: pin 1, one common clock, channels in rising order. The list must hold
// sixteen programs, one for each channel, already mapped.
std::vector<SentMidi> resend(uint32_t clock, const std::vector<uint32_t>& programs) {
    std::vector<SentMidi> result;
    for (uint32_t ch = 0; ch < 16; ++ch) result.push_back({1, clock, programChange(ch, programs[ch])});
    return result;
}

TEST(Resend, EachSettingsPinResendsSixteenMappedPrograms) {
    for (int32_t pin = 2; pin <= 4; ++pin) {
        OpenModule module;
        module.set(-1, 5, 9);
        module.forward(programChange(0, 5));
        module.forward(programChange(1, 6));
        module.forward(programChange(2, 9));
        *module.settings[4] = 10;
        module.host.clock = 4242;
        module.host.requests.clear();
        // The status value differs between the pins because it must not matter: a change on any
        // settings pin causes the resend, whatever status comes with it.
        module.instance->deliverPinStatus(pin, pin == 3 ? pinStatusOneOff : 7);
        // Stops the test here if nothing was requested, since the next line reads the first
        // element.
        ASSERT_FALSE(module.host.requests.empty());
        EXPECT_EQ(module.host.requests[0].code, requestGetClock) << "the clock is asked first";
        EXPECT_EQ(module.host.requests.size(), 17u);
        // Channels without a program so far count as having had program 0, which the setting "5 to
        // 10" leaves alone.
        std::vector<uint32_t> programs(16, 0);
        programs[0] = 10;  // recorded 5, mapped by the settings as they stand now
        programs[1] = 6;
        programs[2] = 9;
        EXPECT_EQ(module.host.sent(), resend(4242, programs)) << "pin " << pin;
    }
}

TEST(Resend, RightAfterCreationSendsProgramZeroOrItsReplacement) {
    const struct {
        const char* name;
        int16_t channel, programIn, programOut;
        std::vector<uint32_t> programs;
    } rows[] = {
        {"creation values", 0, 0, 0, std::vector<uint32_t>(16, 0)},
        {"none", -1, -2, 7, std::vector<uint32_t>(16, 0)},
        {"any channel program 0 to 3", -1, 0, 3, std::vector<uint32_t>(16, 3)},
        {"channel 5 program 0 to 3", 4, 0, 3, {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // The recorded programs all start at 0, so whether Program In matches 0 decides the result. In
    // the last row channel value 4 selects only the fifth entry, which becomes 3.
    for (const auto& row : rows) {
        OpenModule module;
        module.set(row.channel, row.programIn, row.programOut);
        module.host.clock = 1;
        module.instance->deliverPinStatus(2);
        EXPECT_EQ(module.host.sent(), resend(1, row.programs)) << row.name;
    }
}

TEST(Resend, MidiPinsAskTheClockAndSendNothing) {
    for (int32_t pin : {0, 1}) {
        OpenModule module;
        module.instance->deliverPinStatus(pin, 2);
        // The clock is requested before it is known whether this pin needs a resend, so a single
        // clock request is what a status change on a MIDI pin leaves behind.
        EXPECT_EQ(module.host.codes(), std::vector<int32_t>{requestGetClock}) << "pin " << pin;
    }
}

// The remapping as the module's documentation states it, for sweeps too
// large to write out: what leaves for a word that arrives.
struct Settings {
    int16_t channel, programIn, programOut;
    // System words pass whole, other words lose bits 24-31, and only a program change has its
    // middle byte replaced. With 5 mapped to 9, 0xAB3305C2 becomes 0x003305C2 and then 0x003309C2.
    // Joining with | holds only for replacements that fit in a byte; the tests with values outside
    // the lists add instead.
    uint32_t remapped(uint32_t word) const {
        if (midi::kind(word) == midi::kindSystem) return word;
        const uint32_t bytes = midi::channelBytes(word);
        if (midi::kind(word) != midi::kindProgramChange) return bytes;
        return (bytes & 0x00FF00FFu) | mappedProgram(midi::channel(word), midi::firstData(word)) << 8;
    }
    uint32_t mappedProgram(uint32_t channelNumber, uint32_t program) const {
        return matches(channelNumber, program) ? uint32_t(programOut) : program;
    }
    // -1 is the only wildcard. Everything else is compared as a signed number, so the "None" value
    // -2 cannot equal a program byte, which lies between 0 and 255.
    bool matches(uint32_t channelNumber, uint32_t program) const {
        const bool channelMatches = channel == -1 || int32_t(channel) == int32_t(channelNumber);
        const bool programMatches = programIn == -1 || int32_t(programIn) == int32_t(program);
        return channelMatches && programMatches;
    }
};

// Each row is also paired with the one after it, the last with the first, so neighbouring rows
// should differ enough for a mix-up between two instances to show.
const Settings sweepSettings[] = {
    {0, 0, 0}, {-1, 5, 9}, {3, -1, 7}, {-1, -2, 127}, {15, 127, 0}, {-1, -1, 64},
};

// Every status byte with data bytes in and out of range and bits 24-31 set or
// not, through two instances whose settings differ, interleaved.
TEST(Remap, EveryWordFollowsTheRuleInEachInstance) {
    // 0x05 and 0x7F are the Program In values of two rows, 0 that of a third; 0x80 and 0xFF lie
    // outside the data range and match only "Any".
    const uint32_t firstBytes[] = {0x00, 0x05, 0x45, 0x7F, 0x80, 0xFF};
    constexpr size_t count = sizeof sweepSettings / sizeof sweepSettings[0];
    for (size_t s = 0; s < count; ++s) {
        OpenModule modules[2];
        const Settings settings[2] = {sweepSettings[s], sweepSettings[(s + 1) % count]};
        for (int m = 0; m < 2; ++m) modules[m].set(settings[m].channel, settings[m].programIn, settings[m].programOut);
        size_t failures = 0;
        uint32_t clock = 0;
        for (uint32_t status = 0; status < 256; ++status)
            for (uint32_t first : firstBytes)
                for (uint32_t rest : {0x00000000u, 0x00330000u, 0xAB000000u, 0xFF7F0000u}) {
                    const uint32_t word = status | first << 8 | rest;
                    for (int m = 0; m < 2; ++m) {
                        modules[m].host.requests.clear();
                        // The clock is raised in this call and used again in the expectation
                        // below, so the delivery has to come first. Both instances get the same
                        // word under different clocks.
                        modules[m].instance->deliverMidi(++clock, word);
                        const std::vector<SentMidi> expected = {{1, clock, settings[m].remapped(word)}};
                        if (modules[m].host.sent() != expected || modules[m].host.requests.size() != 1) {
                            ADD_FAILURE() << "settings " << s << ", instance " << m << ", word 0x" << std::hex << word;
                            // Leaves the whole test, not just the loop; with 6144 words for each
                            // pair, a broken rule would otherwise flood the output.
                            if (++failures == 5) return;  // the first few tell the story
                        }
                    }
                }
    }
}

// A run of settings changes, each announced on one of the three settings pins
// with some status, between program changes: every resend carries each
// channel's last incoming program as the settings of that moment map it.
TEST(Resend, EveryChangeResendsTheHistoryByTheRule) {
    OpenModule module;
    uint32_t lastProgram[16] = {};
    uint32_t clock = 1000;
    int round = 0;
    for (const Settings& settings : sweepSettings) {
        // Each round reaches only every third channel, starting one further on: 0, 3, 6 and so on,
        // then 1, 4, 7. The others keep the program of an earlier round, so the resend has to draw
        // on older history too.
        for (uint32_t ch = round % 3; ch < 16; ch += 3) {
            // Spreads the programs over 0 to 127 so that channels and rounds differ: in round 1,
            // channel index 4 gets (148 + 11) % 128 = 31.
            const uint32_t program = (ch * 37 + uint32_t(round) * 11) % 128;
            // Forwarded while the previous round's settings still hold. As the incoming program is
            // recorded and not its replacement, the expected resend depends on the new settings
            // alone.
            module.forward(programChange(ch, program));
            lastProgram[ch] = program;
        }
        module.set(settings.channel, settings.programIn, settings.programOut);
        module.host.clock = ++clock;
        // Empties the host's records, the clocks it gave out included, so the count of one below
        // covers this resend only. The clock set just above must survive the call, as the expected
        // messages carry it.
        module.host.clear();
        module.instance->deliverPinStatus(2 + round % 3, round % 3);
        std::vector<SentMidi> expected;
        for (uint32_t ch = 0; ch < 16; ++ch)
            expected.push_back({1, clock, programChange(ch, settings.mappedProgram(ch, lastProgram[ch]))});
        EXPECT_EQ(module.host.codes().front(), requestGetClock) << "round " << round;
        EXPECT_EQ(module.host.clocksGiven.size(), 1u) << "round " << round << ": one clock for the sixteen";
        EXPECT_EQ(module.host.sent(), expected) << "round " << round;
        ++round;
    }
}

// A resend reads the settings once, when it starts: a host that writes one
// while the sixteen are under way (from inside its send request, which the
// host must not do) changes only the next resend.
TEST(Resend, ReadsTheSettingsOnceForItsSixteenSends) {
    const struct {
        const char* name;
        Settings before, during;
    } rows[] = {
        {"program out", {-1, 5, 9}, {-1, 5, 11}},
        {"program in", {-1, 5, 9}, {-1, 6, 9}},
        {"channel", {3, -1, 7}, {-1, -1, 7}},
        {"all to any", {-1, -2, 7}, {-1, -1, 8}},
    };
    for (const auto& row : rows) {
        OpenModule module;
        // Even channels record 5 and odd ones 6, so moving Program In from 5 to 6 swaps which half
        // is mapped. These programs arrive before the settings are written.
        for (uint32_t ch = 0; ch < 16; ++ch) module.forward(programChange(ch, 5 + ch % 2));
        module.set(row.before.channel, row.before.programIn, row.before.programOut);
        module.host.clear();
        // The settings change during the first of the sixteen sends. A module that read them again
        // for each channel would map channel 0 by the old values and the rest by the new.
        module.host.script = [&](const semhost::Request& request) {
            if (request.code == requestSendMidi)
                module.set(row.during.channel, row.during.programIn, row.during.programOut);
            return 0;
        };
        for (int round = 0; round < 2; ++round) {
            // The first resend must follow the old settings throughout, the second the ones the
            // script left behind. In the first row the even channels get 9 and then 11; the script
            // writes the same values again in the second resend, which changes nothing.
            const Settings& settings = round == 0 ? row.before : row.during;
            module.host.requests.clear();
            module.instance->deliverPinStatus(4);
            std::vector<SentMidi> expected;
            for (uint32_t ch = 0; ch < 16; ++ch)
                expected.push_back({1, 0, programChange(ch, settings.mappedProgram(ch, 5 + ch % 2))});
            EXPECT_EQ(module.host.sent(), expected) << row.name << ", resend " << round;
        }
    }
}

TEST(Resend, InstancesKeepSeparateState) {
    OpenModule a, b;
    a.set(-1, -1, 20);
    b.set(-1, -1, 30);
    a.forward(programChange(0, 5));
    EXPECT_EQ(moduleOf(*b.instance).lastProgram[0], 0);
    b.instance->deliverPinStatus(4);
    // b has received no program, so its sixteen zeros are all mapped to 30; a 20 here would mean
    // that a's settings had leaked in.
    EXPECT_EQ(b.host.sent(), resend(0, std::vector<uint32_t>(16, 30)));
    EXPECT_EQ(a.host.sent().size(), 1u) << "nothing of b's reaches a's host";
}

// Settings no choice list offers, as a host may still write them: the rule
// compares them as they are, and a replacement lands in the word as a signed
// sum (S + ch + 256 x program + 65536 x second byte), carries and all.
TEST(OutOfContract, SettingsOutsideTheListsFollowTheRuleAsWritten) {
    const Settings rows[] = {
        {16, -1, 9},     {-2, -1, 9},   {0x7FFF, 5, 9}, {-1, 300, 9},    {-1, -3, 9},     {-1, 0x80, 200}, {-1, -1, -5},
        {-1, 5, -32768}, {2, -1, 1000}, {2, 7, 0x7FFF}, {-32768, -1, 3}, {-1, -32768, 3}, {15, 0xFF, -1},  {0, 0, 256},
    };
    // The bytes are chosen to meet the odd settings: 300 % 256 is 44, which must not match a
    // Program In of 300, while 0x80 and, on the last channel, 0xFF do match the rows that name
    // them.
    const uint32_t programs[16] = {5, 0x80, 7, 0xFF, 0, 300 % 256, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xFF};
    for (const Settings& row : rows) {
        OpenModule module;
        module.set(row.channel, row.programIn, row.programOut);
        std::vector<SentMidi> expected;
        uint32_t clock = 0;
        for (uint32_t ch = 0; ch < 16; ++ch) {
            const uint32_t word = programChange(ch, programs[ch]) | 0x45000000u | (ch << 16);
            module.instance->deliverMidi(++clock, word);
            const int32_t mapped = row.matches(ch, programs[ch]) ? row.programOut : int32_t(programs[ch]);
            // Added, not joined, so a large replacement carries upward. With 1000 (0x3E8) on
            // channel index 2, 0x3E800 + 0x20000 + 0xC2 gives 0x5E8C2: the second data byte 2 has
            // become 5. A negative replacement borrows from it in the same way.
            expected.push_back({1, clock, 0xC0u + ch + (uint32_t(mapped) << 8) + (ch << 16)});
        }
        module.host.clock = 77;
        module.instance->deliverPinStatus(3);
        for (uint32_t ch = 0; ch < 16; ++ch) {
            const int32_t mapped = row.matches(ch, programs[ch]) ? row.programOut : int32_t(programs[ch]);
            // The same sum without the second data byte: only the program is recorded, so the
            // resend starts with that byte at zero.
            expected.push_back({1, 77, 0xC0u + ch + (uint32_t(mapped) << 8)});
        }
        EXPECT_EQ(module.host.sent(), expected)
            << "channel " << row.channel << ", program in " << row.programIn << ", out " << row.programOut;
    }
}

// Whether "MIDI Out" exists is settled at each open: a later open with fewer
// pins silences the module, and one with enough pins brings it back.
TEST(OutOfContract, EachOpenDecidesWhetherAnythingIsSent) {
    RecordingHost host;
    const auto instance = Instance::make(makeModule, host);
    const struct {
        int32_t count;
        size_t sent;  // for one note, then a status change of pin 2 if the table has it, else of pin 0
    } opens[] = {{5, 17}, {1, 0}, {2, 1}, {0, 0}, {-1, 0}, {5, 17}};
    for (const auto& open : opens) {
        // With 5 pins the note and a sixteen-part resend make 17. With 2 the output exists but no
        // settings pin does, so only the note leaves; with 1, 0 or -1 there is no output pin at
        // all.
        host.pinCount = open.count;
        instance->open();
        host.requests.clear();
        instance->deliverMidi(1, 0x00403C90u);
        // With fewer than three pins the status goes to pin 0, which the table may lack too;
        // either way it must cause no send.
        instance->deliverPinStatus(open.count >= 3 ? 2 : 0);
        EXPECT_EQ(host.sent().size(), open.sent) << "count " << open.count;
    }
}

TEST(OutOfContract, FewerThanTwoPinsSendsNothingButStillRecords) {
    for (int32_t count : {0, 1, -4}) {
        RecordingHost host;
        host.pinCount = count;
        const auto instance = Instance::make(makeModule, host);
        instance->open();
        host.requests.clear();
        instance->deliverMidi(3, programChange(2, 9));
        instance->deliverPinStatus(0);
        instance->deliverPinStatus(2);
        EXPECT_TRUE(host.sent().empty()) << "count " << count;
        // Recording must not depend on the output pin being there, otherwise a later open with
        // enough pins would resend wrong programs.
        EXPECT_EQ(moduleOf(*instance).lastProgram[2], 9) << "count " << count;
        EXPECT_EQ(instance->close(), 1);
    }
}

TEST(OutOfContract, EventsBeforeOpenAreHarmless) {
    RecordingHost host;
    const auto instance = Instance::make(makeModule, host);
    instance->deliverMidi(3, programChange(2, 9));
    instance->deliverPinStatus(3);
    // Not even the clock is asked for, unlike a status change on an existing MIDI pin. The program
    // change is recorded all the same, as the next check shows.
    EXPECT_TRUE(host.requests.empty()) << "no pin exists before open, so no status reaches the module";
    EXPECT_EQ(moduleOf(*instance).lastProgram[2], 9);
    EXPECT_EQ(instance->close(), 1);
}

TEST(OutOfContract, SecondOpenKeepsSettingsAndHistory) {
    OpenModule module;
    module.set(-1, 5, 9);
    module.forward(programChange(4, 5));
    module.instance->open();
    // The host keeps the address from an earlier description, so a second open must not move the
    // variables.
    EXPECT_EQ(pinDescription(*module.instance, 2).variable, module.settings[2]);
    module.host.requests.clear();
    module.instance->deliverPinStatus(4);
    std::vector<uint32_t> programs(16, 0);
    // Program 5 was recorded before the second open and leaves as 9 after it, which needs both the
    // history and the mapping to have been kept.
    programs[4] = 9;
    EXPECT_EQ(module.host.sent(), resend(0, programs));
}

}  // namespace

// "None" still records every program change, and the resend hands each
// channel's last program back unchanged, whatever "Program Out" holds. Talks
// to the module through the exports and a host of its own.
TEST(Resend, NoneRecordsProgramsAndResendsThemUnchanged) {
    struct Host {
        uint32_t clock = 0;
        std::vector<std::pair<uint32_t, uint32_t>> sent;  // clock, word
        static int32_t MODULE_CDECL callback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                             intptr_t pointer, float) {
            Host& host = *reinterpret_cast<Host*>(binding->hostHandle);
            if (code == requestGetPinCount) return 5;
            if (code == requestGetClock) return static_cast<int32_t>(host.clock);
            // Keeps only what goes to pin 1, so a module that sent on another pin would come out
            // short in the size checks below.
            if (code == requestSendMidi && index == 1)
                host.sent.push_back({static_cast<uint32_t>(pointer), static_cast<uint32_t>(value)});
            return 0;
        }
    } host;
    // The module is given the address of the local host, which therefore has to stay alive until
    // the close at the end of the test.
    ModuleBinding* binding = makeModule(0, moduleKindInstance, &Host::callback, reinterpret_cast<intptr_t>(&host));
    ASSERT_NE(binding, nullptr);
    auto dispatch = [binding](int32_t code, int32_t index = 0, intptr_t pointer = 0) {
        return binding->dispatcherEntry(binding, code, index, 0, pointer, 0.0f);
    };
    auto deliver = [binding](int32_t type, int32_t value, intptr_t pointer, uint32_t clock) {
        const ModuleEvent event{clock, type, value, 0, pointer};
        binding->eventEntry(binding->moduleObject, &event);
    };
    dispatch(dispatchOpen);
    int16_t* settings[5] = {};
    for (int32_t pin = 2; pin <= 4; ++pin) {
        PinProperties record{};
        dispatch(dispatchGetPinProperties, pin, reinterpret_cast<intptr_t>(&record));
        settings[pin] = static_cast<int16_t*>(record.variable);
        // Must come before the writes below, which go straight through these pointers.
        ASSERT_NE(settings[pin], nullptr) << "pin " << pin;
    }
    *settings[2] = -1;  // Channel "Any"
    *settings[3] = -2;  // Program In "None"
    *settings[4] = 9;   // Program Out "10"

    // Programs recorded while "None" holds: the last one of each channel
    // counts, and program 9 is Program Out's own.
    const struct {
        // Channel indexes 3 and 15 appear twice, so the resend has to give 127 and 42 and not the
        // first values 1 and 0.
        uint32_t channel, program;
    } changes[] = {{0, 5}, {3, 1}, {3, 127}, {7, 9}, {9, 64}, {15, 0}, {15, 42}};
    std::vector<uint32_t> recorded(16, 0);
    for (const auto& change : changes) {
        host.sent.clear();
        deliver(eventMidi, static_cast<int32_t>(programChange(change.channel, change.program)), 0, 3);
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_EQ(host.sent[0].second, programChange(change.channel, change.program)) << "forwarded unchanged";
        // Overwrites an earlier entry of the same channel, as the module should. Channels that do
        // not appear stay at 0, the program expected for them in the resend.
        recorded[change.channel] = change.program;
    }

    for (int32_t pin = 2; pin <= 4; ++pin) {
        // Pin 4 comes last, so the first two resends run with 9 and only the third with 100, and
        // all three must carry the same programs.
        if (pin == 4) *settings[4] = 100;  // a new Program Out changes nothing under "None"
        host.sent.clear();
        // Gives 502, 503 and 504, so a module that reused the clock of an earlier resend, or the
        // event's own clock 0, would be caught.
        host.clock = 500u + static_cast<uint32_t>(pin);
        deliver(eventPinStatus, 0, pin, 0);
        ASSERT_EQ(host.sent.size(), 16u) << "pin " << pin;
        for (uint32_t ch = 0; ch < 16; ++ch) {
            EXPECT_EQ(host.sent[ch].first, host.clock) << "pin " << pin << ", channel " << ch + 1;
            EXPECT_EQ(host.sent[ch].second, programChange(ch, recorded[ch])) << "pin " << pin << ", channel " << ch + 1;
        }
    }
    EXPECT_EQ(dispatch(dispatchClose), 1);
}
