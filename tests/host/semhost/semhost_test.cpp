// The reference host in-process, with the real module library: the run's
// event order and placement, settings, and what `info` reports.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/binding/binding.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/info.h"
#include "host/semhost/json.h"
#include "host/semhost/run/run_command.h"
#include "tests/host/support/song_run.h"
#include "tests/host/support/songs.h"

using namespace songs;
using semhost::Library;
using semhost::RunOptions;

namespace {

// Plays small songs through real module libraries and compares the songs, traces, warnings and
// refusals that come back, then checks the info, choice list and JSON code beside them. A test
// builds a song, turns command-line style settings into a How with options, and hands both to run
// or play, which return a Played. Libraries are loaded once per path and shared by the tests
// through a static list, so no test may count on a fresh library. Channels and programs are
// numbered from 0 in the songs but from 1 in labels and trace lines. The last tests need a second
// module and are built only when its path is defined.
const Library& library(const char* path) {
    // Held by pointer so that a Library stays where it is when the vector grows; references handed
    // out earlier remain valid.
    static std::vector<std::unique_ptr<Library>> loaded;
    for (const auto& each : loaded)
        if (each->path() == path) return *each;
    std::string error;
    loaded.push_back(Library::load(path, error));
    if (!loaded.back()) throw std::runtime_error(std::string(path) + ": " + error);
    return *loaded.back();
}

const Library& tavrel() { return library(TAVREL_MODULE_PATH); }

// The trace is only a wish here, since the stream it is written to doesn't exist until play makes
// one.
struct How {
    RunOptions options;
    bool trace = false;
};

// Keeps both lists in the order given, as on a command line. The tests depend on it: a later
// setting of the same pin wins, and changes at one tick are applied in turn.
How options(std::vector<std::string> sets, std::vector<std::string> ats = {}, bool trace = false) {
    How how;
    for (const std::string& set : sets) how.options.sets.push_back(semhost::parsePinSetting(set));
    for (const std::string& at : ats) how.options.ats.push_back(timedSetting(at));
    how.trace = trace;
    return how;
}

// A song played, with its trace as lines.
struct Played {
    // The warnings stand beside the summary they are copied from, so that tests can compare them
    // directly.
    smf::Song song;
    std::vector<std::string> trace, warnings;
    semhost::RunSummary summary;
};

// Takes How by value because it stores a pointer to its own local stream in the options; in a
// caller's How that pointer would dangle after the return.
Played play(const Library& library, const smf::Song& song, How how) {
    std::ostringstream trace;
    if (how.trace) how.options.trace = &trace;
    SongRun result = playSong(library, song, how.options);
    // Braced initializers are evaluated from left to right, so the warnings are copied out before
    // the summary is moved. The empty braces are the trace, filled below.
    Played played{std::move(result.song), {}, result.summary.warnings, std::move(result.summary)};
    std::istringstream lines(trace.str());
    // Without a trace the stream is empty and this loop adds no lines.
    for (std::string line; std::getline(lines, line);) played.trace.push_back(line);
    return played;
}

Played run(const smf::Song& song, const How& how) { return play(tavrel(), song, how); }

// Labels are one above the numbers in the events, so this turns program 5 of a song into 9.
const std::vector<std::string> remapSixToTen = {"Channel=Any", "Program In=6", "Program Out=10"};

// One program number per MIDI channel, indexed by channel from 0, as resend takes them.
std::vector<int> programs(int all) { return std::vector<int>(16, all); }

// Joins the parts as they stand, without sorting by tick, so the caller must give them in the
// order the track should have.
std::vector<smf::Event> join(std::initializer_list<std::vector<smf::Event>> parts) {
    std::vector<smf::Event> events;
    for (const auto& part : parts) events.insert(events.end(), part.begin(), part.end());
    return events;
}

// Keeps the track's order among the events of the tick, which is what the tests that use it
// compare.
std::vector<smf::Event> eventsAt(const smf::Track& track, uint32_t tick) {
    std::vector<smf::Event> events;
    for (const smf::Event& event : track.events)
        if (event.tick == tick) events.push_back(event);
    return events;
}

}  // namespace

// Each row sends a single program change through the module, so what comes out depends on the
// settings alone.
TEST(SemhostRun, SettingsDecideWhichProgramChangesAreRewritten) {
    struct Case {
        const char* name;
        std::vector<std::string> sets;
        // All three are numbered from 0: the row with Channel=4 and Program Out=8 sends on channel
        // 3 and expects program 7.
        int channel, wireIn, wireOut;
    };
    // In the last row Program In=7 replaces Program In=6, so program 6 on the wire becomes 9; had
    // the first setting stayed, it would have passed unchanged.
    const Case cases[] = {
        {"defaults written: Channel Any, program 1 stays 1", {}, 5, 0, 0},
        {"defaults written: other programs pass", {}, 5, 3, 3},
        // Channel's default (Any) must reach the variable, which starts at
        // channel 1 when the module is created.
        {"default Channel Any with a set program map", {"Program In=1", "Program Out=3"}, 5, 0, 2},
        {"matching program on any channel", remapSixToTen, 3, 5, 9},
        {"other program unchanged", remapSixToTen, 3, 6, 6},
        {"one channel only: matching", {"Channel=4", "Program In=Any", "Program Out=8"}, 3, 77, 7},
        {"one channel only: other channel", {"Channel=4", "Program In=Any", "Program Out=8"}, 2, 77, 77},
        {"None switches it off", {"Program In=None", "Program Out=8"}, 3, 0, 0},
        {"labels ignore case when unique", {"channel=any", "program in=6", "Program Out=10"}, 0, 5, 9},
        {"a later --set of the same pin wins", {"Program In=6", "Program Out=10", "Program In=7"}, 0, 6, 9},
    };
    for (const Case& c : cases) {
        const smf::Song in = song({track({program(0, c.channel, c.wireIn)})});
        const Played result = run(in, options(c.sets));
        // Must hold before track 0 is indexed below; a failure here ends the test.
        ASSERT_EQ(result.song.tracks.size(), 1u) << c.name;
        EXPECT_EQ(show(result.song.tracks[0]), show(track({program(0, c.channel, c.wireOut)}))) << c.name;
        // These settings and defaults are all acceptable to the host, so a warning would mean that
        // a default was not written or a message was left out.
        EXPECT_TRUE(result.warnings.empty()) << c.name;
    }
}

// The order is read off indirectly, since the output keeps each track's events apart and would not
// show which track was served first.
TEST(SemhostRun, EqualTicksGoInTrackOrderThenFileOrder) {
    // The last program change the module hears on channel 1 is the one a
    // resend repeats; which one that is shows the order of delivery.
    struct Case {
        const char* name;
        smf::Song in;
        int lastWireProgram;
    };
    // In the first row track 1 sends 4 and then 5, and track 2 sends 3, so 3 is heard last. In the
    // third, tick 4 in track 2 comes before tick 5 in track 1, so 8 is.
    const Case cases[] = {
        {"later track last, whatever the file order within tracks",
         song({track({}), track({program(0, 0, 4), program(0, 0, 5)}), track({program(0, 0, 3)})}), 3},
        {"file order within a track", song({track({program(0, 0, 9), program(0, 0, 2)}), track({})}), 2},
        {"earlier tick first, even from a later track",
         song({track({}), track({program(5, 0, 8)}), track({program(4, 0, 6)})}), 8},
    };
    for (const Case& c : cases) {
        // Program In=None keeps the module from rewriting anything, so the resend at tick 10 shows
        // the programs just as they were heard.
        const Played result = run(c.in, options({"Program In=None"}, {"10:Program Out=1"}));
        // Channels that have heard nothing are resent with program 0; only channel 0 was given
        // one.
        std::vector<int> expected = programs(0);
        expected[0] = c.lastWireProgram;
        // The songs have no events of their own at tick 10, so whatever stands there is the
        // resend.
        EXPECT_EQ(show(track(eventsAt(result.song.tracks[0], 10))), show(track(resend(10, expected)))) << c.name;
    }
}

// The trace has 4 lines for settings, 16 for the resend, one per channel, and 5 for channel
// events. The track name gets no line.
TEST(SemhostRun, TraceShowsEveryMessageInDeliveryOrder) {
    const smf::Song in = song({
        track({meta(0, 0x03, "Conductor"), noteOn(0, 9, 36, 90)}),
        track({program(0, 3, 5), noteOn(0, 3, 60)}),
        track({channel(0, {0xB1, 7, 100}), program(0, 1, 6)}),
    });
    const Played result = run(in, options(remapSixToTen, {"0:Program Out=11"}, true));
    // The value in brackets is what the pin's variable receives, not the label: label 6 is value
    // 5, and Any is -1.
    const std::vector<std::string> expected = {
        "   start             set Channel=Any (value -1)",
        "   start             set Program In=6 (value 5)",
        "   start             set Program Out=10 (value 9)",
        "       0  track 0    set Program Out=11 (value 10)",
    };
    // Guards the fixed positions used below; a shorter trace would put begin() + 20 past the end.
    ASSERT_GE(result.trace.size(), expected.size() + 16 + 5);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(result.trace[i], expected[i]);
    // Nothing has been heard yet, so channel 1 is resent with program 1, which Program In=6 leaves
    // alone.
    EXPECT_EQ(result.trace[4], "       0  track 0    -> ch 1 program 1");
    const std::vector<std::string> events(result.trace.begin() + 20, result.trace.end());
    // The change at tick 0 comes before the notes and programs of that tick, so program 6 already
    // becomes 11 and not 10. Program 7 on channel 2 doesn't match and passes.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "       0  track 0    ch 10 note on C2 vel 90",
                          "       0  track 1    ch 4 program 6 -> 11",
                          "       0  track 1    ch 4 note on C4 vel 100",
                          "       0  track 2    ch 2 control 7 = 100",
                          "       0  track 2    ch 2 program 7",
                      }));
}

// Whatever track an event comes from, the 16 program changes a setting change sets off belong in
// track 0, and the track's end moves back only if they would otherwise lie beyond it.
TEST(SemhostRun, SettingChangeAnswersGoIntoTrackZeroAtTheirTick) {
    struct Case {
        const char* name;
        smf::Song in;
        std::vector<std::string> ats;
        std::string expectedTrack0;
    };
    const smf::Event note = noteOn(100, 0, 60);
    // In the first row track 1's program 5 at tick 100 is heard only after the change, so the
    // resend still gives 1 on all channels. In the last row both changes answer in full, first
    // with program 2 and then with 3.
    const Case cases[] = {
        {"before track 0's own events of that tick",
         song({track({noteOn(0, 0, 59), note}), track({program(100, 2, 5)})}),
         {"100:Program Out=2"},
         show(track(join({{noteOn(0, 0, 59)}, resend(100, programs(1)), {note}})))},
        {"at a tick where no track has an event",
         song({track({noteOn(0, 0, 59), note})}),
         {"50:Program Out=2"},
         show(track(join({{noteOn(0, 0, 59)}, resend(50, programs(1)), {note}})))},
        {"beyond the last event: End of Track follows",
         song({track({note}, 120)}),
         {"900:Channel=1"},
         show(track(join({{note}, resend(900, programs(0))})))},
        {"End of Track already later stays",
         song({track({note}, 5000)}),
         {"900:Channel=1"},
         show(track(join({{note}, resend(900, programs(0))}), 5000))},
        {"two changes at one tick, in command-line order",
         song({track({note})}),
         {"200:Program Out=3", "200:Program Out=4"},
         show(track(join({{note}, resend(200, programs(2)), resend(200, programs(3))})))},
    };
    for (const Case& c : cases) {
        // Program In "1" matches the unset programs (0) on every channel, so
        // each resend carries the Program Out in force at its moment.
        const Played result = run(c.in, options({"Program In=1"}, c.ats));
        EXPECT_EQ(show(result.song.tracks[0]), c.expectedTrack0) << c.name;
        // A resend placed in another track would add 16 events there, so comparing the counts is
        // enough.
        for (std::size_t t = 1; t < c.in.tracks.size(); ++t)
            EXPECT_EQ(result.song.tracks[t].events.size(), c.in.tracks[t].events.size()) << c.name;
    }
}

// Track 0 holds nothing but a name, yet the answer goes there and not into the track with the
// notes; the end at 3000 stays, being later than the change.
TEST(SemhostRun, ResendsGoToTrackZeroWhenOnlyAnotherTrackPlays) {
    const smf::Song in =
        song({track({meta(0, 0x03, "Tempo map")}, 3000), track({program(0, 4, 5), noteOn(10, 4, 64)})});
    const Played result = run(in, options(remapSixToTen, {"20:Program Out=12"}));
    // The module resends from the program it heard, not the one it sent: channel 4 heard 5, which
    // still matches Program In=6 and becomes 11. Had it kept the 9 it sent, that would match
    // nothing and be resent as 9.
    std::vector<int> expected = programs(0);
    expected[4] = 11;  // channel 5 last heard program 6, now mapped to 12
    std::vector<smf::Event> track0 = {meta(0, 0x03, "Tempo map")};
    for (const smf::Event& e : resend(20, expected)) track0.push_back(e);
    EXPECT_EQ(show(result.song.tracks[0]), show(track(track0, 3000)));
    EXPECT_EQ(show(result.song.tracks[1]), show(track({program(0, 4, 9), noteOn(10, 4, 64)})));
}

// Only the two program changes go through a rewrite, so the expected track is the input with
// entries 1 and 6 replaced and nothing moved.
TEST(SemhostRun, MetaAndSysexStayInPlaceAroundTheAnswers) {
    const std::vector<smf::Event> around = {
        meta(0, 0x03, "Lead"), program(0, 0, 5),       sysex(0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}),
        noteOn(0, 0, 60),      meta(10, 0x05, "la"),   sysex(10, {0xF7, 0x01}),
        program(10, 0, 5),     meta(10, 0x06, "mark"),
    };
    std::vector<smf::Event> expected = around;
    expected[1] = program(0, 0, 9);
    expected[6] = program(10, 0, 9);
    const Played result = run(song({track(around, 40)}), options(remapSixToTen));
    EXPECT_EQ(show(result.song.tracks[0]), show(track(expected, 40)));
}

// A change's resend goes into track 0 after its last meta or sysex event of
// the change's tick (a name, a tempo, a GM reset, which would undo programs
// sent before it), or first at the tick when it has none there; the song's
// own events keep their order, a controller before a reset staying before
// it. Other tracks' events of the tick follow, as ever.
TEST(SemhostRun, ResendFollowsTrackZerosLastMetaOrSysexEventOfItsTick) {
    const std::vector<uint8_t> gmOn = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    // At tick 0 nothing can come before the change, while at 480 earlier events exist that must
    // not affect the placing.
    for (const uint32_t tick : {0u, 480u}) {
        // The text at tick 240 is a meta event too, but not of the change's tick, so the resend
        // must not go after it.
        const std::vector<smf::Event> before =
            tick ? std::vector<smf::Event>{noteOn(0, 1, 40), meta(tick / 2, 0x01, "earlier")}
                 : std::vector<smf::Event>{};
        const smf::Event name = meta(tick, 0x03, "Conductor"), reset = {tick, smf::Event::Kind::sysex, gmOn},
                         tempo = meta(tick, 0x51, std::string("\x07\xA1\x20", 3)),
                         later = meta(tick, 0x01, "after a program"), volume = controller(tick, 2, 7, 100),
                         note = noteOn(tick, 2, 60);
        // Channel 3 hears program 6 before the change when it comes before the resend.
        std::vector<int> heard = programs(1);
        // Program In=1 matches only program 0 on the wire, so the 5 heard on channel 2 is resent
        // as it is while the others become 1.
        heard[2] = 5;
        // In the first row the last meta event is the sixth entry, so all six precede the resend,
        // the program among them. In the second the reset is the second entry, and the program
        // after it comes too late to be heard. The third has neither meta nor sysex, so the resend
        // comes first.
        const struct {
            std::vector<smf::Event> atTick;
            std::size_t beforeResend;  // of atTick
            std::vector<int> resent;
        } cases[] = {
            {{name, program(tick, 2, 5), reset, tempo, note, later}, 6, heard},
            {{volume, reset, program(tick, 2, 5), note}, 2, programs(1)},
            {{volume, program(tick, 2, 5), note}, 0, programs(1)},
        };
        for (const auto& c : cases) {
            // Track 1 has a meta event at the same tick as well; it must not draw the resend,
            // which looks at track 0 alone.
            const smf::Song in =
                song({track(join({before, c.atTick})), track({meta(tick, 0x01, "track 1"), program(tick, 4, 5)})});
            const Played result = run(in, options({"Program In=1"}, {std::to_string(tick) + ":Program Out=2"}));
            // Cuts the tick's events where the resend is expected, so that both halves must keep
            // their own order around it.
            const std::vector<smf::Event> first(c.atTick.begin(), c.atTick.begin() + c.beforeResend),
                rest(c.atTick.begin() + c.beforeResend, c.atTick.end());
            // No channel but perhaps 3 has heard a program: program 1, which now becomes 2.
            EXPECT_EQ(show(result.song.tracks[0]), show(track(join({before, first, resend(tick, c.resent), rest}))))
                << "tick " << tick << ", " << c.beforeResend;
            // Program 5 doesn't match Program In=1, so this track comes back just as it went in.
            EXPECT_EQ(show(result.song.tracks[1]), show(in.tracks[1])) << "tick " << tick;
        }
    }
}

// Format 2: each track a pattern of its own, through an instance of its own
// with the same settings; a change plays in every pattern that lasts until
// it and answers into that pattern's track, with that pattern's programs.
TEST(SemhostRun, FormatTwoPlaysEachPatternThroughAnInstanceOfItsOwn) {
    const smf::Song in = song({track({program(0, 0, 5), noteOn(10, 0, 60)}, 200),  // A: program 6
                               track({program(0, 0, 7), noteOn(20, 0, 62)}, 200),  // B: program 8
                               track({program(0, 0, 9), noteOn(30, 0, 64)}, 50)},  // C: ends before the change
                              2);
    // None leaves programs unrewritten, so each resend shows what that pattern's own instance has
    // heard.
    const Played result = run(in, options({"Program In=None"}, {"100:Program Out=3"}));
    std::vector<int> a = programs(0), b = programs(0);
    a[0] = 5, b[0] = 7;
    // Channel 0 gets 5 here and 7 in the next track; one instance shared by both patterns would
    // repeat the other's program.
    EXPECT_EQ(show(result.song.tracks[0]), show(track(join({in.tracks[0].events, resend(100, a)}), 200)));
    EXPECT_EQ(show(result.song.tracks[1]), show(track(join({in.tracks[1].events, resend(100, b)}), 200)));
    EXPECT_EQ(show(result.song.tracks[2]), show(in.tracks[2]));
    // The single change on the command line counts once for each pattern that takes it, the first
    // two, and each answers with 16 messages, 32 in all.
    EXPECT_EQ(result.summary.settingChanges, 2u);
    EXPECT_EQ(result.summary.resentMessages, 32u);

    // Each pattern starts from the settings: B's program 6 is mapped though
    // A played before it; with --extend C takes the change too.
    smf::Song again = in;
    // Both patterns now open with the same program, so a setting that reached only the first
    // instance would leave this one unchanged.
    again.tracks[1].events[0] = program(0, 0, 5);
    How extended = options({"Program In=6", "Program Out=10"}, {"100:Channel=2"});
    // The third pattern ends at tick 50 and so missed the change at 100 before; extending lets it
    // take the change.
    extended.options.extend = true;
    const Played mapped = run(again, extended);
    for (std::size_t t = 0; t < 2; ++t)
        EXPECT_EQ(show(mapped.song.tracks[t].events[0]), show(program(0, 0, 9))) << "track " << t;
    EXPECT_EQ(eventsAt(mapped.song.tracks[2], 100).size(), 16u);
}

// With the default settings program 1 maps to itself, so each song should come out exactly as it
// went in, including empty tracks and ends later than the last event.
TEST(SemhostRun, KeepsFormatDivisionTracksAndEndOfTrack) {
    struct Case {
        const char* name;
        smf::Song in;
    };
    const Case cases[] = {
        {"format 0", song({track({noteOn(3, 0, 60)}, 7)}, 0, 96)},
        {"format 1, empty tracks kept", song({track({}, 0), track({}, 500), track({program(2, 1, 1)}, 2)}, 1, 480)},
        {"format 2, SMPTE division", song({track({noteOn(0, 0, 1)}, 1), track({noteOn(9, 2, 2)}, 99)}, 2, 0xE728)},
    };
    for (const Case& c : cases) {
        const Played result = run(c.in, options({}));
        EXPECT_EQ(result.song.format, c.in.format) << c.name;
        EXPECT_EQ(result.song.division, c.in.division) << c.name;
        // The loop below indexes the result by the input's tracks, so the counts must agree first.
        ASSERT_EQ(result.song.tracks.size(), c.in.tracks.size()) << c.name;
        for (std::size_t t = 0; t < c.in.tracks.size(); ++t)
            EXPECT_EQ(show(result.song.tracks[t]), show(c.in.tracks[t])) << c.name << ", track " << t;
        // And the file says the same after a round trip.
        const smf::ReadResult back = smf::read(smf::write(result.song));
        ASSERT_TRUE(back.ok) << c.name << ": " << back.error;
        // Compares with the song that was played, not with the input, so that this checks writing
        // and reading alone.
        EXPECT_EQ(back.song, result.song) << c.name;
    }
}

// The changes are given out of tick order, with two at tick 7 around one at 20. A message with the
// wrong clock, pin or kind would show up as a warning.
TEST(SemhostRun, EverySendOfTavrelFindsItsPlace) {
    const smf::Song in = song({
        track({meta(0, 0x03, "x"), noteOn(5, 0, 60)}, 1000),
        track({noteOn(0, 1, 60), noteOn(0, 1, 62), noteOn(9, 1, 64)}),
    });
    // Every send carried the tick it was given, on MIDI Out, as a channel message.
    const Played result = run(in, options({}, {"7:Channel=2", "20:Channel=3", "7:Channel=4"}));
    EXPECT_EQ(result.warnings, std::vector<std::string>());
}

// A refusal must quote the whole argument with its option, so that a user with many settings can
// see which one is meant.
TEST(SemhostRun, NamesTheArgumentOfEveryBadSetting) {
    struct Case {
        const char* name;
        std::vector<std::string> sets, ats;
        std::string message;
    };
    // The row with -2 gives the value that belongs to the label None; settings are matched by
    // label, so it is refused. Long label lists are shortened to the first four and the last two.
    const Case cases[] = {
        {"unknown pin",
         {"Volume=1"},
         {},
         "--set \"Volume=1\": no pin \"Volume\" (settings: \"Channel\", \"Program In\", \"Program Out\")"},
        {"not a setting", {"MIDI In=1"}, {}, "--set \"MIDI In=1\": pin \"MIDI In\" is not a setting"},
        {"unknown label",
         {"Program Out=129"},
         {},
         "--set \"Program Out=129\": pin \"Program Out\" has no label \"129\" (labels: 1, 2, 3, 4, ..., 127, 128)"},
        {"a value is not a label", {"Program In=-2"}, {}, "has no label \"-2\""},
        {"unknown label at a tick", {}, {"5:Channel=17"}, "--at \"5:Channel=17\": pin \"Channel\" has no label \"17\""},
        {"unknown pin at a tick", {}, {"5:Chanel=1"}, "--at \"5:Chanel=1\": no pin \"Chanel\""},
    };
    for (const Case& c : cases) {
        try {
            // The settings are parsed inside the try as well, so a refusal counts whether it comes
            // from parsing or from the run.
            run(song({track({noteOn(0, 0, 60)})}), options(c.sets, c.ats));
            // Reached only when nothing was thrown; another kind of exception would pass the catch
            // below and fail the test.
            ADD_FAILURE() << c.name << ": ran";
        } catch (const semhost::Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.message), std::string::npos)
                << c.name << ": " << failure.what();
        }
    }
}

// Reads the JSON back with nlohmann's parser, so the written document is tested and not just the
// structure behind it.
TEST(SemhostInfo, DescribesTheModuleAndItsPins) {
    const semhost::ModuleInfo module = semhost::readModuleInfo(tavrel());
    const nlohmann::json doc = nlohmann::json::parse(semhost::formatInfoJson(module));
    EXPECT_EQ(doc.at("name").get<std::string>(), "Tavrel");
    EXPECT_EQ(doc.at("identifier").get<std::string>(), "ORVEK Tavrel");
    EXPECT_EQ(doc.at("aboutText").get<std::string>(), "by Halvarn");
    EXPECT_EQ(doc.at("interfaceVersion").get<double>(), 2070);
    // A null defaultLabel marks a pin that has neither a default nor choices, as the MIDI pins do.
    struct Pin {
        const char* name;
        const char* direction;
        const char* type;
        int defaultValue;
        const char* defaultLabel;
        std::size_t choices;
        const char* firstLabels;
    };
    // The counts include the special entries: Channel has Any and 16 channels, Program In has
    // None, Any and 128 programs, and Program Out only the 128.
    const Pin pins[] = {
        {"MIDI In", "input", "midi", 0, nullptr, 0, ""},
        {"MIDI Out", "output", "midi", 0, nullptr, 0, ""},
        {"Channel", "input", "enumValue", -1, "Any", 17, "Any=-1 1=0 2=1"},
        {"Program In", "input", "enumValue", 0, "1", 130, "None=-2 Any=-1 1=0"},
        {"Program Out", "input", "enumValue", 0, "1", 128, "1=0 2=1 3=2"},
    };
    ASSERT_EQ(doc.at("pins").size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const nlohmann::json& pin = doc.at("pins").at(i);
        const Pin& want = pins[i];
        EXPECT_EQ(pin.at("index").get<double>(), i) << want.name;
        EXPECT_EQ(pin.at("name").get<std::string>(), want.name);
        EXPECT_EQ(pin.at("direction").get<std::string>(), want.direction) << want.name;
        EXPECT_EQ(pin.at("dataType").get<std::string>(), want.type) << want.name;
        // The default is written as null, while the choices are left out altogether; a reader of
        // the document has to handle both forms.
        if (!want.defaultLabel) {
            EXPECT_TRUE(pin.at("default").is_null()) << want.name;
            EXPECT_FALSE(pin.contains("choices")) << want.name;
            continue;
        }
        EXPECT_EQ(pin.at("default").at("value").get<double>(), want.defaultValue) << want.name;
        EXPECT_EQ(pin.at("default").at("label").get<std::string>(), want.defaultLabel) << want.name;
        // The lines below read the first three choices and the last, so the count has to be right
        // before they run.
        ASSERT_EQ(pin.at("choices").size(), want.choices) << want.name;
        std::string first;
        // Joins the first three choices as label=value, giving for Channel "Any=-1 1=0 2=1".
        for (std::size_t c = 0; c < 3; ++c)
            first += (c ? " " : "") + pin.at("choices").at(c).at("label").get<std::string>() + "=" +
                     std::to_string(static_cast<int>(pin.at("choices").at(c).at("value").get<double>()));
        EXPECT_EQ(first, want.firstLabels) << want.name;
        EXPECT_EQ(pin.at("choices").at(want.choices - 1).at("label").get<std::string>(),
                  want.name == std::string("Channel") ? "16" : "128");
    }

    // The text form folds a run in which labels and values both rise by one, so 128 programs take
    // the single entry 1..128=0..127.
    const std::string text = semhost::formatInfo(module);
    for (const char* line :
         {"Module:       Tavrel\n", "Identifier:   ORVEK Tavrel\n", "Interface:    2070\n",
          "  2  Channel      input      enumValue  Any (value -1)\n", "       choices: None=-2 Any=-1 1..128=0..127\n",
          "  1  MIDI Out     output     midi       -\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A list is taken whole or not at all: one bad entry leaves no choices, even when the entries
// before it were fine.
TEST(SemhostInfo, ChoiceListsParseOnlyInTheirOwnForm) {
    struct Case {
        const char* text;
        const char* problem;  // empty: parses
        std::size_t count;
    };
    // Values must fit a signed 16-bit integer, so 32767 and -32768 pass and one step beyond either
    // fails. Leading zeros and a repeated label are accepted.
    const Case cases[] = {
        {"Any=-1,1=0", "", 2},
        {"a=32767,b=-32768", "", 2},
        {"", "empty", 0},
        {"a=1,,b=2", "entry 2: empty", 0},
        {"a=1,b=2,", "entry 3: empty", 0},
        {"a=1, b=2", "entry 2: \" b=2\" holds a space", 0},
        {"a = 1", "holds a space", 0},
        {"a", "entry 1: \"a\" has no '='", 0},
        {"=1", "has no label", 0},
        {"a=", "no value", 0},
        {"a=-", "no value", 0},
        {"a=1x", "is not an integer", 0},
        {"a=+1", "is not an integer", 0},
        {"a=32768", "does not fit 16 bits", 0},
        {"a=-32769", "does not fit 16 bits", 0},
        {"a=99999999999999999999", "does not fit 16 bits", 0},
        // Read from the left: the first thing wrong is what is said.
        {"a=99999x", "does not fit 16 bits", 0},
        {"a=x99999", "is not an integer", 0},
        {"a=-0,b=00032767", "", 2},
        {"a=1,a=2", "", 2},
    };
    for (const Case& c : cases) {
        const semhost::ChoiceList list = semhost::parseChoiceList(c.text);
        // An empty fragment is found in any string, so for the lists that parse this line proves
        // nothing, and the next one makes sure that there is no problem.
        EXPECT_NE(list.problem.find(c.problem), std::string::npos) << c.text << ": " << list.problem;
        EXPECT_EQ(list.problem.empty(), *c.problem == 0) << c.text << ": " << list.problem;
        EXPECT_EQ(list.choices.size(), c.count) << c.text;
    }
}

// Every command's JSON: UTF-8 kept, any other byte taken as Latin-1, so that
// whatever a module's texts or a file's name hold, the document parses.
TEST(SemhostJson, StringsKeepUtf8AndTakeOtherBytesAsLatin1) {
    // The fields are the raw bytes given, the exact JSON text with its quotes, and the string a
    // parser gets back.
    struct Case {
        std::string in, json, decoded;
    };
    // Different inputs may end up alike: the single byte E9 and the pair C3 A9 both give the same
    // letter. Where a sequence is cut short, overlong or a surrogate, its bytes are converted one
    // by one.
    const Case cases[] = {
        {"plain", "\"plain\"", "plain"},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\"", "say \"hi\"\\"},
        {"a\nb\tc\x01", "\"a\\nb\\tc\\u0001\"", "a\nb\tc\x01"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},                             // UTF-8 kept
        {"caf\xE9", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},                                 // Latin-1 byte
        {"\x80\xFF", "\"\xC2\x80\xC3\xBF\"", "\xC2\x80\xC3\xBF"},                      // the ends of the range
        {"\xC3", "\"\xC3\x83\"", "\xC3\x83"},                                          // cut sequence
        {"\xED\xA0\x80", "\"\xC3\xAD\xC2\xA0\xC2\x80\"", "\xC3\xAD\xC2\xA0\xC2\x80"},  // surrogate
        {"\xC0\xAF", "\"\xC3\x80\xC2\xAF\"", "\xC3\x80\xC2\xAF"},                      // overlong
        {"\x7F", "\"\x7F\"", "\x7F"},
    };
    for (const Case& c : cases) {
        const std::string encoded = semhost::jsonText(semhost::Json(c.in));
        EXPECT_EQ(encoded, c.json);
        // The parser rejects invalid UTF-8 by throwing, so this also shows that the encoded text
        // is valid.
        EXPECT_EQ(nlohmann::json::parse(encoded).get<std::string>(), c.decoded) << c.json;
        // Keys are strings too.
        EXPECT_EQ(nlohmann::json::parse(semhost::jsonText(semhost::Json{{c.in, 1}})).begin().key(), c.decoded);
    }
}

// Indented as nlohmann indents, but for the rows of the arrays named, each
// on one line.
TEST(SemhostJson, RowsOfANamedArrayTakeOneLineEach) {
    // Holds an array called rows at two depths, beside one that isn't named, an empty one and a
    // null, so that each way of writing occurs.
    const semhost::Json document = {{"name", "x"},
                                    {"rows", {{{"a", 1}, {"b", {1, 2}}}, {{"a", 2}, {"b", semhost::Json::array()}}}},
                                    {"list", {{{"a", 3}}}},
                                    {"none", semhost::Json::array()},
                                    {"nested", {{"rows", {{{"a", true}}}}, {"other", nullptr}}}};
    // The name applies at any depth, so the rows inside nested are put on one line too, while list
    // keeps the usual indent. Keys stay in the order they were added, not sorted.
    EXPECT_EQ(semhost::jsonText(document, {"rows"}),
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"rows\": [\n"
              "    {\"a\": 1, \"b\": [1, 2]},\n"
              "    {\"a\": 2, \"b\": []}\n"
              "  ],\n"
              "  \"list\": [\n"
              "    {\n"
              "      \"a\": 3\n"
              "    }\n"
              "  ],\n"
              "  \"none\": [],\n"
              "  \"nested\": {\n"
              "    \"rows\": [\n"
              "      {\"a\": true}\n"
              "    ],\n"
              "    \"other\": null\n"
              "  }\n"
              "}");
    // With no rows named, the same as nlohmann's own dump.
    EXPECT_EQ(semhost::jsonText(document), document.dump(2));
}

// A batch reads a library's texts once: another instance's descriptions
// stand for them where the records name the same texts, and only the
// variables are the new instance's own.
TEST(SemhostInfo, KnownDescriptionsStandForTextsAtTheSameAddresses) {
    // The known descriptions come from an instance other than the one made below, as they do when
    // one reading serves many runs.
    semhost::ModuleInfo known = semhost::readModuleInfo(tavrel());
    known.pins[3].choiceList.text = "as read before";  // a re-read would not bring this back
    known.pins[3].variable = nullptr;                  // nor would a variable taken from the known one
    // Declared before the instance so that it is destroyed after it.
    semhost::Host host;
    const std::unique_ptr<semhost::Instance> instance = semhost::makeInstance(tavrel(), host);
    // Read without known descriptions, this is the measure for the two readings that follow.
    const auto fresh = semhost::readPinDescriptions(*instance, TAVREL_MODULE_PATH);
    const auto reused = semhost::readPinDescriptions(*instance, TAVREL_MODULE_PATH, &known.pins);
    ASSERT_EQ(reused.size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        // The variables must be those of this instance; taking the known ones would make settings
        // write into another instance, or here into null.
        EXPECT_EQ(reused[i].variable, fresh[i].variable) << i;
        EXPECT_EQ(reused[i].name.bytes, fresh[i].name.bytes) << i;
        EXPECT_EQ(reused[i].choiceList.choices.size(), fresh[i].choiceList.choices.size()) << i;
    }
    EXPECT_NE(reused[3].variable, nullptr);
    // The altered text survives only if the known description was used and the list was not read
    // again.
    EXPECT_EQ(reused[3].choiceList.text, "as read before");

    // Records that name other texts are read afresh.
    for (semhost::PinDescription& pin : known.pins) pin.record.name = "elsewhere";
    // Changing the name alone is enough to drop a known description, its choice list included, so
    // the altered text is gone.
    const auto reread = semhost::readPinDescriptions(*instance, TAVREL_MODULE_PATH, &known.pins);
    EXPECT_EQ(reread[3].choiceList.text, fresh[3].choiceList.text);
}

#ifdef MISFIT_MODULE_PATH
// This module's texts are deliberately awkward, and info has to report what it finds along with
// the reason it can't use it, without giving up on the rest.
TEST(SemhostMisfit, InfoReportsTextsItCannotTrust) {
    const semhost::ModuleInfo module = semhost::readModuleInfo(library(MISFIT_MODULE_PATH));
    const nlohmann::json doc = nlohmann::json::parse(semhost::formatInfoJson(module));
    EXPECT_EQ(doc.at("name").get<std::string>(), "Misfit \"odd\"\tone");
    // The JSON has two equal letters here, but the module's bytes differ: one is a single Latin-1
    // byte, which the text form below shows as \xE9, the other proper UTF-8.
    EXPECT_EQ(doc.at("identifier").get<std::string>(), "caf\xC3\xA9 \xC3\xA9");
    // An interface version other than the host's own is reported, with a note in the text form,
    // and doesn't stop the reading.
    EXPECT_EQ(doc.at("interfaceVersion").get<double>(), 7);
    const nlohmann::json& broken = doc.at("pins").at(2);
    EXPECT_FALSE(broken.contains("choices"));
    // A list that doesn't parse is given as raw text with its problem, in place of choices.
    EXPECT_EQ(broken.at("choiceList").get<std::string>(), "a=1, b=2");
    EXPECT_EQ(broken.at("choiceListProblem").get<std::string>(), "entry 2: \" b=2\" holds a space");
    const nlohmann::json& odd = doc.at("pins").at(3);
    // A bad default doesn't spoil the choices: both are still listed, and the problem is attached
    // to the default alone.
    EXPECT_EQ(odd.at("choices").size(), 2u);
    EXPECT_EQ(odd.at("defaultProblem").get<std::string>(), "default 7 is no value of the choice list");
    EXPECT_EQ(doc.at("pins").at(4).at("dataType").get<std::string>(), "intValue");
    EXPECT_EQ(doc.at("pins").at(4).at("default").at("text").get<std::string>(), "3");

    const std::string text = semhost::formatInfo(module);
    EXPECT_NE(text.find("choice list does not parse (entry 2: \" b=2\" holds a space): a=1, b=2"), std::string::npos)
        << text;
    EXPECT_NE(text.find("default not trusted: default 7 is no value of the choice list"), std::string::npos) << text;
    EXPECT_NE(text.find("(this host speaks 2070)"), std::string::npos) << text;

    // Shown with what a line cannot hold escaped, and texts that cannot be
    // read named as such.
    for (const char* line : {"Module:       Misfit \"odd\"\\tone\n", "Identifier:   caf\\xE9 \xC3\xA9\n",
                             "About:        line one\\nline two\n",
                             "  5  (cannot be read)  input      enumValue  (has no NUL within 4096 bytes)\n",
                             "choice list does not parse (the text has no NUL within 64 KiB)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // What can't be read becomes null in the JSON, never an empty string, so it can be told from a
    // text that is really empty.
    const nlohmann::json& unreadable = doc.at("pins").at(5);
    EXPECT_TRUE(unreadable.at("name").is_null());
    EXPECT_TRUE(unreadable.at("default").is_null());
    EXPECT_EQ(unreadable.at("choiceListProblem").get<std::string>(), "the text has no NUL within 64 KiB");
}

// For each note the module sends several messages and words, of which two may stay. The rest must
// be missing from the song but appear in the trace and the warnings.
TEST(SemhostMisfit, RunKeepsOnlyChannelMessagesSentOnPinOne) {
    const smf::Song in = song({track({noteOn(0, 0, 60), meta(5, 0x01, "x"), noteOn(10, 1, 62)}, 50)});
    const Played result = play(library(MISFIT_MODULE_PATH), in, options({}, {}, true));
    // Each event: passed on once at its clock and once a clock late (kept at
    // the tick); a system word, a bad data byte and a pin-0 send left out.
    EXPECT_EQ(show(result.song.tracks[0]),
              show(track({noteOn(0, 0, 60), noteOn(0, 0, 60), meta(5, 0x01, "x"), noteOn(10, 1, 62), noteOn(10, 1, 62)},
                         50)));
    // The trace shows even what is left out, with sends on other pins after a semicolon, so that a
    // user can see what the module did.
    EXPECT_EQ(result.trace[0],
              "       0  track 0    ch 1 note on C4 vel 100 -> ch 1 note on C4 vel 100, word 0x000000F8 left out, "
              "word 0x00FF3C90 left out, ch 1 note on C4 vel 100; pin 0: ch 1 note on C4 vel 100");
    // The counts follow from the song: its two notes give 2 sends on pin 0, 2 * 2 = 4 bad words
    // and 2 late clocks, while processing sends once at each of the three ticks.
    const std::vector<std::string> warnings = {
        "pin \"Broken\": default not written (entry 2: \" b=2\" holds a space)",
        "pin \"Odd\": default not written (default 7 is no value of the choice list)",
        "the module sent 2 message(s) on pin 0 \"MIDI In\", which is no MIDI output; left out",
        "the module sent 4 word(s) on pin 1 \"MIDI Out\" that are no channel message; left out",
        "the module sent 3 message(s) on pin 1 \"MIDI Out\" while no event was being handled; left out",  // processing
                                                                                                          // at 0, 5 and
                                                                                                          // 10
        "the module sent 2 message(s) stamped with a clock other than the tick; written at the tick",
    };
    // Compares the whole list, so the order of the warnings is fixed too, and an extra one fails
    // the test.
    EXPECT_EQ(result.warnings, warnings);
}

// Misfit's processing routine sends a message each time, which the host
// counts: one processing call per tick that has an event or a change.
TEST(SemhostMisfit, ProcessingComesOncePerTickThatHasAnything) {
    // Three events share tick 0 across two tracks but should cause a single call, and the end of
    // track at 1000 should cause none.
    const smf::Song in = song({
        track({meta(0, 0x03, "x"), meta(5, 0x01, "y")}, 1000),
        track({sysex(0, {0xF0, 0xF7}), sysex(0, {0xF0, 0xF7}), meta(9, 0x01, "z")}),
    });
    // Tick 7 has two changes and counts once; 20 lies after the last event and still counts. The
    // song has no channel messages, so the warning about processing is the last one.
    const Played result = play(library(MISFIT_MODULE_PATH), in, options({}, {"7:Odd=x", "20:Odd=y", "7:Odd=y"}));
    // Ticks 0, 5, 7, 9 and 20.
    EXPECT_EQ(result.warnings.back(),
              "the module sent 5 message(s) on pin 1 \"MIDI Out\" while no event was being handled; left out");
}

// A setting is refused when its choice list can't be read or its pin isn't an enumeration, while a
// bad default alone doesn't stand in the way.
TEST(SemhostMisfit, SettingsItCannotTrustAreRefused) {
    struct Case {
        const char* set;
        const char* message;
    };
    // The second message lists the pins that can be set; Broken is among them although its list is
    // unusable.
    const Case cases[] = {
        {"Broken=a", "--set \"Broken=a\": the choice list of pin \"Broken\" does not parse (entry 2"},
        {"Level=3", "--set \"Level=3\": pin \"Level\" is not a setting (settings: \"Broken\", \"Odd\")"},
    };
    for (const Case& c : cases) {
        try {
            play(library(MISFIT_MODULE_PATH), song({track({})}), options({c.set}));
            ADD_FAILURE() << c.set << ": ran";
        } catch (const semhost::Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.message), std::string::npos) << failure.what();
        }
    }
    // Odd's list is fine; only its default is not.
    const Played result = play(library(MISFIT_MODULE_PATH), song({track({})}), options({"Odd=y"}));
    // The two are the defaults of Broken and Odd that could not be written; setting Odd doesn't
    // silence its warning, and an empty song adds no others.
    EXPECT_EQ(result.warnings.size(), 2u);
}
#endif
