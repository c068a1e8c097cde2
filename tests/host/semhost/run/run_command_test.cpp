// `run`'s arguments as users write them, the time map a song gives them, and
// the summary `run --json` prints, worked out against the real module.
#include "host/semhost/run/run_command.h"
#include "host/semhost/run/report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/semhost/failure.h"
#include "tests/host/support/song_run.h"
#include "tests/host/support/songs.h"

using namespace songs;

namespace {

// Runs one of the two parsers, chosen by timed, and hands back its refusal. An accepted text gives
// "(accepted)", which has neither the option prefix nor the reason looked for, so a wrong
// acceptance fails the test with a readable message.
std::string failureOf(bool timed, const std::string& text) {
    try {
        // Both results are cast to void because the two parsers return different types, which a
        // conditional expression could not combine.
        timed ? (void)timedSetting(text) : (void)semhost::parsePinSetting(text);
    } catch (const semhost::Failure& failure) {
        return failure.what();
    }
    return "(accepted)";
}

// Microseconds per quarter note: 60,000,000 / 600,000 = 100.
const std::string tempo600000("\x09\x27\xC0", 3);  // 100 beats per minute
const std::string threeFour("\x03\x02\x18\x08", 4);

}  // namespace

// The cases probe the edges of each rule. 268435455 is 2^28 - 1, the largest delta time a MIDI
// file can write, so 268435456 is the first tick refused; 4294967296 is 2^32, which would wrap to
// 0 in a 32-bit tick. With 480 ticks to a beat the last one is 479, so 1:1:480 is refused, as is
// beat 5 of a 4/4 bar.
TEST(RunArguments, RefusesMalformedSettingsNamingThem) {
    struct Case {
        const char* text;
        // Picks both the parser and the option name, --at or --set, that the message has to begin
        // with.
        bool timed;
        // A fragment that may stand anywhere in the message, so a case can leave out the rest of
        // the wording.
        const char* reason;
    };
    const Case cases[] = {
        {"Program In", false, "expected PIN=VALUE"},
        {"=6", false, "expected PIN=VALUE"},
        {"Program In=", false, "expected PIN=VALUE"},
        {" = ", false, "expected PIN=VALUE"},
        {"Channel=Any", true, "expected TIME:PIN=VALUE"},
        {":Channel=Any", true, "expected TIME:PIN=VALUE"},
        {"-5:Channel=Any", true, "time \"-5\": negative"},
        {"1.5:Channel=Any", true, "time \"1.5\": expected TICKS"},
        {"1:1:-1:Program Out=9", true, "time \"1:1:-1\": expected BAR:BEAT or BAR:BEAT:TICK in whole numbers"},
        {"12:Channel", true, "expected TIME:PIN=VALUE"},
        {"soon:Channel=1", true, "expected TIME:PIN=VALUE"},
        // A tick no delta time reaches from the start cannot be written.
        {"4294967296:Channel=Any", true, "time \"4294967296\": tick 4294967296 is past the last tick a MIDI file can"},
        {"268435456:Channel=Any", true, "past the last tick a MIDI file can hold (268435455)"},
        {"0:1:Channel=1", true, "time \"0:1\": bars count from 1"},
        {"1:5:Channel=1", true, "bar 1 has 4 beats (4/4)"},
        {"1:1:480:Channel=1", true, "a beat of bar 1 has 480 ticks"},
        {"1.1234567s:Channel=1", true, "at most 6 decimals"},
    };
    for (const Case& c : cases) {
        const std::string message = failureOf(c.timed, c.text);
        // Position 0, not merely found: the message opens with the option and the text exactly as
        // given, for example --at "12:Channel": and then the reason.
        EXPECT_EQ(message.find(std::string(c.timed ? "--at \"" : "--set \"") + c.text + "\": "), 0u) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << ": " << message;
    }
}

TEST(RunArguments, SplitsPinsLabelsAndTimes) {
    struct Case {
        const char* text;
        uint32_t tick;  // at 480 ticks per quarter note, 4/4, 120 beats per minute
        const char* pin;
        const char* label;
    };
    // At 480 ticks a 4/4 bar is 1920 long, so 2:1 is tick 1920 and 2:1:240 is 2160. At 120 beats
    // per minute a second is 960 ticks: 12.5s gives 12000, and 0.001s is 0.96, which rounds to 1.
    // The last '=' parts pin from label, and the last ':' before the pin ends the time.
    const Case cases[] = {
        {"268435455:A=B=C", 268435455, "A=B", "C"},  // labels hold no '=', pin names might
        {"1920:Program Out=10", 1920, "Program Out", "10"},
        {"2:1:Program Out=10", 1920, "Program Out", "10"},
        {"2:1:240:Program Out=10", 2160, "Program Out", "10"},
        {"2:1:3=10", 1920, "3", "10"},  // pin 3 at bar 2, beat 1
        {"12.5s:Channel=2", 12000, "Channel", "2"},
        {"0.001s:Channel=2", 1, "Channel", "2"},
        {"960:Program In = 6", 960, "Program In", "6"},
        {"960:Program In=  Any ", 960, "Program In", "Any"},
    };
    for (const Case& c : cases) {
        const semhost::TimedSetting at = timedSetting(c.text);
        EXPECT_EQ(at.tick, c.tick) << c.text;
        EXPECT_EQ(at.pin, c.pin) << c.text;
        EXPECT_EQ(at.label, c.label) << c.text;
        // argument keeps the text as typed, spaces included, although pin and label are trimmed.
        EXPECT_EQ(at.argument, std::string("--at \"") + c.text + "\"");
    }
    // Spaces around the pin and the label go; the one inside "Program In" stays.
    for (const char* text : {"Program In=6", "Program In= 6", "Program In =6", " Program In = 6 "}) {
        const semhost::PinSetting set = semhost::parsePinSetting(text);
        EXPECT_EQ(set.pin, "Program In") << text;
        EXPECT_EQ(set.label, "6") << text;
    }
}

TEST(RunArguments, TimesFollowTheSongsTempoAndTimeSignatures) {
    // 3/4 at 100 beats per minute from the start; 6/8 from bar 3 (tick 2880),
    // each track contributing in format 1, only track 0 in format 2.
    const smf::Track conductor = track({meta(0, 0x58, threeFour), meta(0, 0x51, tempo600000)}, 1000);
    // Tick 2880 is two 3/4 bars of 1440, which is why 6/8 starts exactly at bar 3. Its eighth-note
    // beats are 240 ticks, and six of them make a bar of 1440 again.
    const smf::Track second = track({meta(2880, 0x58, std::string("\x06\x03\x18\x08", 4)), noteOn(3000, 0, 60)}, 5000);
    struct Case {
        const char* name;
        uint16_t format;
        const char* text;
        uint32_t tick;
    };
    // 2:3 is 1440 + 2 * 480 = 2400. Bar 4 in format 1 lies one 6/8 bar after 2880, and its beat 2
    // one eighth later, at 4560. In format 2 the signature in the second track does not count, so
    // 4:2 is three 3/4 bars and a quarter, 4800. At 100 beats per minute a quarter lasts 0.6
    // seconds, so 1.2s is two quarters, 960.
    const Case cases[] = {
        {"bar 2 of 3/4", 1, "2:1:Channel=1", 1440},
        {"beat 3 of bar 2", 1, "2:3:Channel=1", 2400},
        {"bar 4: the second bar of 6/8, in eighths", 1, "4:2:Channel=1", 2880 + 1440 + 240},
        {"seconds at 100 beats per minute", 1, "1.2s:Channel=1", 960},
        {"format 2: the second track is a pattern of its own", 2, "4:2:Channel=1", 3 * 1440 + 480},
    };
    for (const Case& c : cases) {
        // The song is written to bytes and read back, so the time map comes from what a file would
        // hold, not from the structures built above.
        const semhost::InputSong music(smf::write(song({conductor, second}, c.format)), {}, "the song");
        EXPECT_EQ(timedSetting(c.text, music.timeMap()).tick, c.tick) << c.name;
    }
    // The end is the latest point of all tracks: 5000 beats the conductor's 1000, a note at 7000
    // outlasts the 10 passed to track(), and a song with no tracks ends at 0.
    const auto end = [](const smf::Song& music) { return semhost::InputSong(smf::write(music), {}, "the song").end(); };
    EXPECT_EQ(end(song({conductor, second})), 5000u);
    EXPECT_EQ(end(song({track({noteOn(7000, 0, 60)}, 10)})), 7000u);
    EXPECT_EQ(end(song({})), 0u);
}

TEST(RunSummary, CountsWhatWentInAndCameOut) {
    std::string error;
    const std::unique_ptr<semhost::Library> tavrel = semhost::Library::load(TAVREL_MODULE_PATH, error);
    // ASSERT, because the module is dereferenced below.
    ASSERT_TRUE(tavrel) << error;
    // Channels and programs count from 0 here and from 1 in the settings: program 5 is the label
    // 6, and channel 3 is channel 4 in the summary. The track name is a meta event and is not
    // among the messages counted.
    const smf::Song in = song({
        track({meta(0, 0x03, "Conductor"), program(0, 0, 5), noteOn(0, 0, 60), program(960, 2, 5)}, 1920),
        track({program(0, 3, 5), program(0, 3, 7), noteOn(10, 3, 60), program(960, 9, 5)}),
    });
    semhost::RunOptions options;
    for (const char* set : {"Channel=Any", "Program In=6", "Program Out=10"})
        options.sets.push_back(semhost::parsePinSetting(set));
    // Two changes share tick 960 and are still counted separately, each with its own resend.
    for (const char* at : {"960:Program Out=11", "960:Channel=1", "1500:Program In=Any"})
        options.ats.push_back(timedSetting(at));
    const semhost::RunSummary summary = playSong(*tavrel, in, options).summary;

    std::array<uint64_t, 16> messagesIn{}, messagesOut{};
    messagesIn[0] = 2, messagesIn[2] = 1, messagesIn[3] = 3, messagesIn[9] = 1;
    // A resend adds one message on each of the sixteen channels, so channels with no input still
    // put out 3, and channel 4 puts out 3 + 3 = 6.
    for (int ch = 0; ch < 16; ++ch) messagesOut[ch] = messagesIn[ch] + 3;  // three resends of sixteen
    EXPECT_EQ(summary.messagesIn, messagesIn);
    EXPECT_EQ(summary.messagesOut, messagesOut);
    // At 0 both 6s on channels 1 and 4 become 10; at 960, after Channel=1,
    // only channel 1 is mapped, and it plays no program there. Everything
    // else passes through as it came.
    EXPECT_EQ(summary.messagesChanged, 2u);
    // ASSERT guards the outputs[0] reads that follow.
    ASSERT_EQ(summary.outputs.size(), 1u);
    EXPECT_EQ(summary.outputs[0].pin, 1);
    EXPECT_EQ(summary.outputs[0].name, "MIDI Out");
    EXPECT_TRUE(summary.outputs[0].first);
    EXPECT_EQ(summary.outputs[0].messagesOut, messagesOut);
    EXPECT_EQ(summary.settingChanges, 3u);
    EXPECT_EQ(summary.resends, 3u);
    // 3 changes times 16 channels.
    EXPECT_EQ(summary.resentMessages, 48u);
    EXPECT_TRUE(summary.warnings.empty());

    // The song was played in memory; the names passed here serve only the report, where "-"
    // appears as "standard output".
    const nlohmann::json json = nlohmann::json::parse(semhost::summaryJson("in.mid", "-", {}, summary));
    EXPECT_EQ(json.at("input"), "in.mid");
    EXPECT_EQ(json.at("output"), "standard output");
    EXPECT_EQ(json.at("messagesIn"), 7);
    // The 7 messages that went in plus the 48 resent.
    EXPECT_EQ(json.at("messagesOut"), 55);
    EXPECT_EQ(json.at("channels").size(), 16u);
    // The array is indexed from 0 but the channel member counts from 1, so element 3 reports
    // channel 4.
    EXPECT_EQ(json.at("channels").at(3), nlohmann::json({{"channel", 4}, {"messagesIn", 3}, {"messagesOut", 6}}));
    EXPECT_EQ(json.at("messagesChanged"), 2);
    ASSERT_EQ(json.at("outputs").size(), 1u);
    EXPECT_EQ(json.at("outputs").at(0).at("pin"), 1);
    EXPECT_EQ(json.at("outputs").at(0).at("name"), "MIDI Out");
    EXPECT_EQ(json.at("outputs").at(0).at("file"), "standard output");
    EXPECT_EQ(json.at("outputs").at(0).at("messagesOut"), 55);
    EXPECT_EQ(json.at("outputs").at(0).at("channels").at(3), nlohmann::json({{"channel", 4}, {"messagesOut", 6}}));
    EXPECT_EQ(json.at("resends"), 3);
    EXPECT_EQ(json.at("resentMessages"), 48);
    // With no warnings the member is still there, as an empty array rather than null.
    EXPECT_EQ(json.at("warnings"), nlohmann::json::array());
}
