// Times as a user writes them for a change, against small time maps whose
// ticks are worked out by hand.
#include "host/semhost/run/song_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using semhost::TempoAt;
using semhost::TimeMap;
using semhost::TimeSignatureAt;

namespace {

// Checks how a user's written time becomes a tick, and how a time is split from the setting that
// follows it. The tests are tables: map builds a small TimeMap from signatures, tempos and a
// division, and check feeds each row to songTick and compares the tick or the refusal. With no
// arguments map gives 480 ticks per quarter note and empty lists, for which the rows expect 4/4 at
// 120 beats per minute. The split test calls splitTimedSetting itself and needs no map.
TimeMap map(std::vector<TimeSignatureAt> signatures = {}, std::vector<TempoAt> tempos = {}, uint16_t division = 480) {
    TimeMap result;
    result.division = division;
    result.timeSignatures = std::move(signatures);
    result.tempos = std::move(tempos);
    return result;
}

// A row expects either a tick, with error left empty, or a refusal, with tick -1 and a fragment of
// the message.
struct Case {
    const char* name;
    std::string time;
    TimeMap map;
    // Signed and wider than the uint32_t that songTick returns, so -1 can't be mistaken for a real
    // tick.
    long long tick;     // -1: refused
    std::string error;  // refused: a part of the message
};

// Judges each row by the sign of its tick, with a new error string per row so that one row's
// message can't leak into the next.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string error;
        const std::optional<uint32_t> tick = semhost::songTick(c.time, c.map, error);
        if (c.tick >= 0) {
            // Stops the whole table at this row, because the next line dereferences the optional;
            // the rows after it are then not run.
            ASSERT_TRUE(tick.has_value()) << c.name << ": " << error;
            EXPECT_EQ(*tick, c.tick) << c.name;
            EXPECT_EQ(error, "") << c.name;
        } else {
            EXPECT_FALSE(tick.has_value()) << c.name << ": gave " << tick.value_or(0);
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
            // Every refusal names the time it refuses.
            if (!c.time.empty()) {
                // A find result of 0 means the message starts with this text: for "-5" it must
                // open with time "-5": and then give the reason.
                EXPECT_EQ(error.find("time \"" + c.time + "\": "), 0u) << c.name << ": " << error;
            }
        }
    }
}

// The last number is the power of two of the note that gets the beat: 2 gives quarters, so this is
// 3/4, and 3 below gives eighths, so that is 6/8.
const TimeSignatureAt threeFour{0, 3, 2};
const TimeSignatureAt sixEight{0, 6, 3};

}  // namespace

// The limit 268435455 is 2^28 - 1, the most that four bytes of seven bits hold in a MIDI delta
// time. A number too long for 64 bits must be refused like any other late tick, not wrap round to
// a small one.
TEST(SongTime, Ticks) {
    check({
        {"zero", "0", map(), 0, ""},
        {"plain", "1920", map(), 1920, ""},
        {"leading zeros", "007", map(), 7, ""},
        {"the last a delta time reaches", "268435455", map(), 268435455, ""},
        {"one past it", "268435456", map(), -1, "past the last tick a MIDI file can hold (268435455)"},
        {"far past 64 bits", "99999999999999999999999", map(), -1, "past the last tick"},
        {"negative", "-5", map(), -1, "negative"},
        {"a word", "soon", map(), -1, "expected TICKS, BAR:BEAT[:TICK] or SECONDS"},
        {"digits and letters", "12x", map(), -1, "expected TICKS"},
        {"a sign", "+5", map(), -1, "expected TICKS"},
        {"empty", "", map(), -1, "no time"},
    });
}

// Bars and beats count from 1, ticks within a beat from 0. A beat lasts division * 4 / 2^power
// ticks, so in 6/8 at 480 it is 240, and 1:6:239 is 5 * 240 + 239 = 1439.
TEST(SongTime, BarsAndBeats) {
    // 480 ticks per quarter note: a 4/4 bar is 1920 ticks.
    const TimeMap fourFourThenThreeFour = map({{3840, 3, 2}});                // from bar 3
    // Bar 2 runs only from 1920 to 2400, so 2:2 would fall on the change and is refused, while 3:1
    // is tick 2400 and 3:3 is 2400 + 960.
    const TimeMap changeMidBar = map({{0, 4, 2}, {2400, 3, 2}});              // bar 2 cut short after one beat
    // Bar 1 is 4/4 by default, bar 2 starts at 1920 in 3/4, and so bar 3 starts at 1920 + 1440 =
    // 3360.
    const TimeMap laterFirstSignature = map({{1920, 3, 2}});                  // 4/4 until then
    const TimeMap unordered = map({{3840, 3, 2}, {0, 4, 2}});                 // as fourFourThenThreeFour
    // Beat 6 tells the two apart: it exists in 6/8, at 5 * 240 = 1200, but would be refused in
    // 3/4.
    const TimeMap lastAtATickWins = map({threeFour, sixEight});               // 6/8
    const TimeMap noBeats = map({{0, 0, 2}});                                 // ignored: 4/4
    // 96 * 4 / 64 = 6 ticks a beat, so 1:2:5 is 6 + 5 = 11.
    const TimeMap sixtyFourths = map({{0, 4, 6}}, {}, 96);                    // a beat of 6 ticks
    const TimeMap fractionalBeat = map({{0, 4, 5}}, {}, 100);                 // 12.5 ticks a beat
    // Bars are 400 ticks here, so bar 5 starts at 1600 and is cut at 1920, where bar 6 begins.
    // Only times from there on meet the beat of 12.5 ticks; 1:4 is still 300.
    const TimeMap fractionalLater = map({{0, 4, 2}, {1920, 4, 5}}, {}, 100);  // bar 1 still fine
    // The last rows probe the upper limit: bar 139811 starts at 139810 * 1920 = 268435200, only
    // 255 ticks below the limit, so its second beat, 480 ticks on, no longer fits.
    check({
        {"first beat", "1:1", map(), 0, ""},
        {"bar 2 in 4/4", "2:1", map(), 1920, ""},
        {"with tick 0", "2:1:0", map(), 1920, ""},
        {"last tick of the beat", "2:1:479", map(), 2399, ""},
        {"tick beyond the beat", "2:1:480", map(), -1, "a beat of bar 2 has 480 ticks (0 to 479)"},
        {"last beat", "1:4", map(), 1440, ""},
        {"beat 5 in 4/4", "1:5", map(), -1, "bar 1 has 4 beats (4/4)"},
        {"bar 0", "0:1", map(), -1, "bars count from 1"},
        {"beat 0", "1:0", map(), -1, "beats count from 1"},
        {"3/4", "2:3", map({threeFour}), 1440 + 960, ""},
        {"beat 4 in 3/4", "2:4", map({threeFour}), -1, "bar 2 has 3 beats (3/4)"},
        {"6/8: eighth-note beats", "1:6", map({sixEight}), 1200, ""},
        {"6/8 bar 2", "2:1", map({sixEight}), 1440, ""},
        {"6/8 last tick of a beat", "1:6:239", map({sixEight}), 1439, ""},
        {"6/8 tick beyond", "1:6:240", map({sixEight}), -1, "has 240 ticks (0 to 239)"},
        {"before a change", "2:4", fourFourThenThreeFour, 1920 + 1440, ""},
        {"at the change", "3:1", fourFourThenThreeFour, 3840, ""},
        {"after the change", "4:2", fourFourThenThreeFour, 3840 + 1440 + 480, ""},
        {"beat 4 after the change", "3:4", fourFourThenThreeFour, -1, "bar 3 has 3 beats (3/4)"},
        {"signatures in any order", "4:2", unordered, 3840 + 1440 + 480, ""},
        {"a change mid-bar begins a bar", "3:1", changeMidBar, 2400, ""},
        {"the bar it cuts short", "2:1", changeMidBar, 1920, ""},
        {"past the cut", "2:2", changeMidBar, -1, "bar 2 ends early, at tick 2400, where the time signature changes"},
        {"after a cut bar", "3:3", changeMidBar, 2400 + 960, ""},
        {"4/4 before the first signature", "2:1", laterFirstSignature, 1920, ""},
        {"the first signature's bar", "3:1", laterFirstSignature, 1920 + 1440, ""},
        {"last at a tick wins", "1:6", lastAtATickWins, 1200, ""},
        {"no beats is no signature", "1:4", noBeats, 1440, ""},
        {"1/64 beats", "1:2:5", sixtyFourths, 11, ""},
        {"a beat of no whole ticks", "1:2", fractionalBeat, -1, "is not a whole number of ticks"},
        {"only where it counts", "1:4", fractionalLater, 300, ""},
        {"and past it", "6:1", fractionalLater, -1, "the beat of the time signature 4/32 at tick 1920"},
        {"SMPTE", "2:1", map({}, {}, 0xE728), -1, "SMPTE frames"},
        {"the last bar a file holds", "139811:1", map(), 268435200, ""},
        {"its last beat is past it", "139811:2", map(), -1, "past the last tick"},
        {"a bar past it", "139812:1", map(), -1, "past the last tick"},
        {"a bar past 64 bits", "99999999999999999999:1", map(), -1, "past the last tick"},
        {"four fields", "1:1:1:1", map(), -1, "expected BAR:BEAT or BAR:BEAT:TICK"},
        {"no beat", "2:", map(), -1, "expected BAR:BEAT"},
        {"no bar", ":1", map(), -1, "expected BAR:BEAT"},
        {"not a number", "2:one", map(), -1, "expected BAR:BEAT"},
        {"negative bar", "-2:1", map(), -1, "negative"},
    });
}

// Seconds are used up tempo by tempo, each stretch at its own rate. With the change at half a
// second, 1s is 480 ticks at 120, then half a second at 1920 ticks a second, 960 more.
TEST(SongTime, Seconds) {
    const TimeMap sixty = map({}, {{0, 1000000}});
    // One second at 120, then 60 beats per minute.
    const TimeMap slowerAfterASecond = map({}, {{0, 500000}, {960, 1000000}});
    // Half a second at 120, then 240 beats per minute.
    const TimeMap fasterAtHalfASecond = map({}, {{0, 500000}, {480, 250000}});
    const TimeMap firstTempoLater = map({}, {{960, 1000000}});  // 120 until then
    // In force are 500000 from tick 0 and 1000000 from 960, so 2s is 960 + 480 = 1440. Had 250000
    // won at tick 0, it would be 1680.
    const TimeMap messy = map({}, {{960, 1000000}, {0, 250000}, {0, 500000}, {480, 0}});
    const TimeMap millisecondTicks = map({}, {}, 500);  // 120 bpm: a tick is 1 ms
    // In the SMPTE rows the division's high byte is the negated frame rate and the low byte the
    // ticks per frame, and the tempo plays no part: 0xE728 is 25 * 40 = 1000 ticks a second,
    // although that row sets a tempo. 0xE364 means 29.97 frames of 100 ticks, so 10s rounds to
    // 29970.
    check({
        {"zero", "0s", map(), 0, ""},
        {"120 bpm by default", "1s", map(), 960, ""},
        {"fraction", "12.5s", map(), 12000, ""},
        {"half", "0.5s", map(), 480, ""},
        {"60 bpm", "1.5s", sixty, 720, ""},
        {"before a change", "0.5s", slowerAfterASecond, 480, ""},
        {"at a change", "1s", slowerAfterASecond, 960, ""},
        {"after a change", "3s", slowerAfterASecond, 1920, ""},
        {"change off the second", "1s", fasterAtHalfASecond, 480 + 960, ""},
        {"default until the first tempo", "2s", firstTempoLater, 1440, ""},
        {"sorted, last at a tick, zero ignored", "2s", messy, 1440, ""},
        {"half a tick rounds up", "0.0005s", millisecondTicks, 1, ""},
        {"under half rounds down", "0.000499s", millisecondTicks, 0, ""},
        {"a microsecond", "0.000001s", millisecondTicks, 0, ""},
        {"SMPTE 25 fps, 40 per frame", "1s", map({}, {{0, 1000000}}, 0xE728), 1000, ""},
        {"SMPTE 30 fps, 80 per frame", "0.5s", map({}, {}, 0xE250), 1200, ""},
        {"SMPTE 29.97 fps", "10s", map({}, {}, 0xE364), 29970, ""},
        {"the last second a file holds at 120", "279620s", map(), 268435200, ""},
        {"past it", "300000s", map(), -1, "past the last tick"},
        {"past ten billion seconds", "99999999999s", map(), -1, "past the last tick"},
        {"past it in SMPTE", "9999999999s", map({}, {}, 0xE250), -1, "past the last tick"},
        {"seven decimals", "1.1234567s", map(), -1, "at most 6 decimals"},
        {"no digits after the point", "1.s", map(), -1, "expected seconds"},
        {"no digits before it", ".5s", map(), -1, "expected seconds"},
        {"bars in seconds", "2:1s", map(), -1, "expected seconds"},
        {"negative", "-1s", map(), -1, "negative"},
        {"a fraction without s", "12.5", map(), -1, "expected TICKS"},
        {"no time base", "1s", map({}, {}, 0), -1, "no time base"},
    });
}

// The time takes as many leading fields as can belong to one, three at most, and the rest is the
// setting. A field with an equals sign already belongs to the setting, which keeps 3=10 whole
// after 2:1.
TEST(SongTime, SplitsTheTimeFromTheSetting) {
    struct Split {
        std::string text, time, setting;  // time empty: no time leads
    };
    // A text that ends after its time, such as 1920 with or without a colon, is no timed setting,
    // as nothing is left to set.
    const std::vector<Split> cases = {
        {"1920:Program Out=10", "1920", "Program Out=10"},
        {"2:1:Program Out=10", "2:1", "Program Out=10"},
        {"2:1:240:Program Out=10", "2:1:240", "Program Out=10"},
        {"12.5s:Channel=2", "12.5s", "Channel=2"},
        {"2:1:3=10", "2:1", "3=10"},  // a pin named by its index
        {"2:1:0:3=10", "2:1:0", "3=10"},
        {"5:A:B=1", "5", "A:B=1"},
        {"1:2:3:4:5=6", "1:2:3", "4:5=6"},
        {"1:1:-1:Program Out=9", "1:1:-1", "Program Out=9"},  // a wrong time, for songTick to refuse
        {"1.5:Channel=1", "1.5", "Channel=1"},
        {"soon:Channel=1", "", ""},
        {"1920", "", ""},
        {"1920:", "", ""},
        {"", "", ""},
    };
    for (const Split& c : cases) {
        std::string time, setting;
        const bool split = semhost::splitTimedSetting(c.text, time, setting);
        // The empty expected time doubles as the sign that no split is wanted, so a row needs no
        // flag of its own.
        EXPECT_EQ(split, !c.time.empty()) << c.text;
        if (!split) continue;
        EXPECT_EQ(time, c.time) << c.text;
        EXPECT_EQ(setting, c.setting) << c.text;
    }
}
