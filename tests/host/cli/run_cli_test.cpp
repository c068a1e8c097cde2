// The semhost binary as users drive `run` beyond one plain song: times in
// bars and seconds, settings files, pins by number, the JSON summary,
// batches of files, --quiet and --version. Each case compares the output
// with the same run said the plain way, written to a file of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/midi/midi_file.h"
#include "tavrel/version.h"
#include "tests/host/support/process.h"
#include "tests/host/support/scratch_dir.h"
#include "tests/host/support/shell.h"
#include "tests/host/support/songs.h"

using scratch::bytesOf;
using scratch::readBytes;
using scratch::textOf;
using scratch::writeBytes;
using namespace songs;
namespace fs = std::filesystem;

namespace {

using process::lines;
using process::Outcome;

// The length is given so that the string holds raw payload bytes. Read as one big-endian number,
// 0x0927C0 is 600000.
const std::string tempo100bpm("\x09\x27\xC0", 3);  // 600000 microseconds a quarter note
// The payload of a time signature event: 3 beats, a beat unit given as a power of two (2 to the
// power 2 is 4), 24 MIDI clocks to a click and 8 thirty-second notes to a quarter note.
const std::string threeFour("\x03\x02\x18\x08", 4);

// 3/4 at 100 beats per minute, programs 6 on channels 1 and 4, 4 bars.
const smf::Song waltz = song({
    track({meta(0, 0x03, "Waltz"), meta(0, 0x58, threeFour), meta(0, 0x51, tempo100bpm)}, 5760),
    track({program(0, 0, 5), noteOn(0, 0, 60), program(1440, 3, 5), noteOn(2000, 3, 64), program(4320, 0, 5)}),
});

// No time signature or tempo: 4/4 and 120 beats per minute.
const smf::Song plain = song({track({program(0, 2, 5), noteOn(480, 2, 60), program(3840, 2, 5)}, 7680)});

// Each test gets a fresh fixture, so its folders and its counter start anew. Files a test is about
// go in `dir`, while whatever the helpers write for comparison goes in `control`. Tests can
// therefore list `dir` and demand an exact set of names, and a helper that wrote into `dir` would
// break those checks.
class RunCli : public ::testing::Test {
protected:
    scratch::Dir dir{"run-cli"};
    scratch::Dir control{"run-cli-control"};  // redirections, apart from the files under test
    std::string module = TAVREL_MODULE_PATH;
    // Numbers the files that played() writes, so that several runs in one test don't overwrite
    // each other's song.
    int outputs = 0;

    // Returns the full path of the written song, ready to be used as an argument. The name may
    // contain folders, which the tests that use them create beforehand.
    std::string input(const smf::Song& music, const std::string& name) {
        writeBytes(dir / name, smf::write(music));
        return dir / name;
    }

    // semhost with arguments, stdin from stdinFile.
    Outcome semhost(const std::vector<std::string>& arguments, const std::string& stdinFile = "") {
        // Redirected streams are kept under `control`, so running the program adds nothing to
        // `dir` but what the program itself writes there.
        return process::run(SEMHOST_PATH, arguments, control / "", process::Options::input(stdinFile));
    }

    // What `run` writes for the song with these further arguments; empty
    // when it fails.
    std::vector<uint8_t> played(const std::string& in, std::vector<std::string> arguments) {
        // The counter is raised before use, so the first song is out1.mid, the next out2.mid.
        const std::string out = control / ("out" + std::to_string(++outputs) + ".mid");
        // The command, module, input and output go in front of the caller's options. `arguments`
        // is taken by value, so a list that the caller reuses for several runs stays as it was.
        arguments.insert(arguments.begin(), {"run", module, in, out});
        const Outcome result = semhost(arguments);
        // EXPECT and not ASSERT, since gtest's ASSERT macros can't be used in a function that
        // returns a value. A failed run still fails the test, and the function goes on to return
        // an empty vector.
        EXPECT_EQ(result.status, 0) << result.err;
        // A warning fails the test too, so played() suits only runs that should have nothing to
        // say on standard error.
        EXPECT_EQ(result.err, "");
        return result.status == 0 ? readBytes(out) : std::vector<uint8_t>();
    }
};

}  // namespace

TEST_F(RunCli, VersionComesFromTheRelease) {
    const Outcome version = semhost({"--version"});
    EXPECT_EQ(version.status, 0);
    // The whole output is compared, so an extra line or a missing newline at the end fails.
    EXPECT_EQ(version.out, std::string("semhost ") + TAVREL_VERSION + "\n" + TAVREL_COPYRIGHT + "\n");
    EXPECT_EQ(version.err, "");
    const Outcome help = semhost({"--help"});
    // The spaces around the option match its own row in the option list, so a mere mention of it
    // in running text isn't enough.
    EXPECT_NE(help.out.find("  --version "), std::string::npos);
    EXPECT_NE(help.out.find("  --quiet "), std::string::npos);
}

// Each case plays its song three times: with the change at the time as written, with it at the
// expected tick, and without it. The first two must be equal and the third different. Without the
// third, a change that was silently ignored in both forms would pass.
TEST_F(RunCli, TimesInTicksBarsAndSecondsNameTheSameTick) {
    const std::string waltzFile = input(waltz, "waltz.mid"), plainFile = input(plain, "plain.mid");
    const std::vector<std::string> remap = {"--set", "Channel=Any", "--set", "Program In=6", "--set", "Program Out=10"};
    struct Case {
        const char* name;
        const std::string* file;
        std::string time;  // as the user writes it
        const char* tick;  // the tick it is
    };
    // Both songs have 480 ticks to a quarter note. A 3/4 bar is therefore 1440 ticks, and 2:2:120
    // is 1440 + 480 + 120 = 2040. At 600000 microseconds a quarter, 1.2s is two quarters, or 960.
    // At the default tempo a second is 960 ticks, so 0.0015s is 1.44 ticks and rounds to 1.
    const std::vector<Case> cases = {
        {"bar 2 of 3/4", &waltzFile, "2:1", "1440"},
        {"a tick within beat 2 of bar 2", &waltzFile, "2:2:120", "2040"},
        {"the last bar's last beat", &waltzFile, "4:3", "5280"},
        {"seconds at 100 beats per minute", &waltzFile, "1.2s", "960"},
        {"the very start", &waltzFile, "0s", "0"},
        {"the very end", &waltzFile, "7.2s", "5760"},
        {"4/4 where the song has no time signature", &plainFile, "2:1", "1920"},
        {"120 beats per minute where it has no tempo", &plainFile, "1s", "960"},
        {"seconds rounded to the nearest tick", &plainFile, "0.0015s", "1"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> byTime = remap, byTick = remap;
        byTime.insert(byTime.end(), {"--at", c.time + ":Program Out=11"});
        byTick.insert(byTick.end(), {"--at", std::string(c.tick) + ":Program Out=11"});
        // An empty result means the run failed. It is checked by itself, because two failed runs
        // would compare equal.
        const std::vector<uint8_t> timed = played(*c.file, byTime);
        EXPECT_FALSE(timed.empty()) << c.name;
        EXPECT_EQ(timed, played(*c.file, byTick)) << c.name;
        // A change resends programs on the channels, so it shows even at times after the song's
        // last program change, such as 4:3 or the very end.
        EXPECT_NE(timed, played(*c.file, remap)) << c.name << ": the change must show";
    }

    // Past the end: refused unless --extend, which makes the song last until the change.
    const std::string out = dir / "out.mid";
    // One time of each form, all beyond tick 5760: one tick over, then 4 * 1440 + 480 = 6240, then
    // 7.3 / 0.6 * 480 = 5840. The end itself, tick 5760, is accepted in the cases above.
    for (const char* time : {"5761", "5:2", "7.3s"}) {
        const Outcome refused = semhost({"run", module, waltzFile, out, "--at", std::string(time) + ":Channel=2"});
        EXPECT_EQ(refused.status, 2) << time;
        EXPECT_NE(refused.err.find("past the end of the song at tick 5760 (--extend allows it)\n"), std::string::npos)
            << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }
    // No out.mid is listed, so a refused run leaves no output behind. The songs from played()
    // don't appear because they are in `control`.
    EXPECT_EQ(dir.names(), (std::set<std::string>{"waltz.mid", "plain.mid"}));
    const smf::ReadResult extended = smf::read(played(waltzFile, {"--extend", "--at", "6:1:Channel=2"}));
    ASSERT_TRUE(extended.ok);
    // Bar 6 starts after five bars of 1440 ticks, at 7200. The first track is lengthened to reach
    // the change, and the second keeps its own end.
    EXPECT_EQ(extended.song.tracks[0].endTick, 5u * 1440);
    EXPECT_EQ(extended.song.tracks[1].endTick, waltz.tracks[1].endTick);
}

// A song that opens with a GM reset, as accompaniment generators write them:
// the programs a change at tick 0 sends must come after the reset, which
// would undo them, and before the song's own channel messages.
TEST_F(RunCli, ResendsComeAfterTheResetThatOpensASong) {
    const smf::Event gmOn{0, smf::Event::Kind::sysex, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}};
    // The reset stands between two meta events, so the expected place for the resent programs is
    // after the whole opening, tempo included, and not directly behind the reset.
    const std::vector<smf::Event> opening = {meta(0, 0x03, "Song"), gmOn, meta(0, 0x51, tempo100bpm)};
    std::vector<smf::Event> events = opening;
    for (const smf::Event& e : {program(0, 0, 5), noteOn(0, 0, 60), program(960, 0, 7)}) events.push_back(e);
    const std::string in = input(song({track(events, 1920)}, 0), "gm.mid");
    const smf::ReadResult back = smf::read(played(in, {"--at", "0:Program Out=100"}));
    ASSERT_TRUE(back.ok) << back.error;
    std::vector<smf::Event> expected = opening;
    // Labels count from 1, so Program Out=100 is sent as 99. Program In is left at its default,
    // label 1 with value 0, and a channel that has had no program yet counts as 0. All 16 channels
    // are thus mapped to 99 at tick 0.
    for (const smf::Event& e : resend(0, std::vector<int>(16, 99))) expected.push_back(e);
    // The song's own programs 5 and 7 don't match the default Program In and pass unchanged. On
    // channel 1 the song's program follows the resent one at the same tick, so the song's is the
    // one in force.
    for (const smf::Event& e : {program(0, 0, 5), noteOn(0, 0, 60), program(960, 0, 7)}) expected.push_back(e);
    // The tracks are compared through show(), so a mismatch is reported in its form and not as a
    // bare inequality of events.
    EXPECT_EQ(show(back.song.tracks[0]), show(track(expected, 1920)));
}

TEST_F(RunCli, PinsByNumberAndLabelsInAnyCaseWithSpaces) {
    const std::string in = input(waltz, "waltz.mid");
    // The plain spelling that the others must reproduce byte for byte: full labels, exact case, no
    // spaces, time in ticks.
    const std::vector<uint8_t> expected = played(in, {"--set", "Channel=Any", "--set", "Program In=6", "--set",
                                                      "Program Out=10", "--at", "1440:Program Out=12"});
    ASSERT_FALSE(expected.empty());
    // In turn: pins by number, names and labels in other case with the time as a bar, and spaces
    // around the equals sign. In the numbers, 2 is Channel, 3 is Program In and 4 is Program Out.
    const std::vector<std::vector<std::string>> spellings = {
        {"--set", "2=Any", "--set", "3=6", "--set", "4=10", "--at", "1440:4=12"},
        {"--set", "channel=any", "--set", "PROGRAM IN=6", "--set", "program out=10", "--at", "2:1:Program out=12"},
        {"--set", "Channel = Any", "--set", "Program In= 6", "--set", "Program Out =10", "--at",
         "1440:Program Out= 12"},
    };
    for (const auto& spelling : spellings) EXPECT_EQ(played(in, spelling), expected) << spelling[1];

    // The defaults by their labels, the values beside them.
    const Outcome info = semhost({"info", module});
    // Label and value can differ: Program In shows 1 for the value 0, and Any stands for -1. The
    // rows are matched with their column spacing, so a change to the table's layout must be
    // followed here.
    for (const char* row : {"  2  Channel      input      enumValue  Any (value -1)\n",
                            "  3  Program In   input      enumValue  1 (value 0)\n"})
        EXPECT_NE(info.out.find(row), std::string::npos) << row << info.out;
    const Outcome asJson = semhost({"info", module, "--json"});
    EXPECT_NE(asJson.out.find("\"default\": {\"label\": \"Any\", \"value\": -1}"), std::string::npos);
}

TEST_F(RunCli, SettingsFilesComeBeforeTheCommandLine) {
    const std::string in = input(waltz, "waltz.mid");
    const std::string settings = dir / "settings.json";
    // The three entries use the three ways to give a time: a bar as a string, a tick as a bare
    // number, and seconds as a string. They fall at 1440, 960 and 3 / 0.6 * 480 = 2400, so they
    // needn't be in order of time. A pin may be a name or a number here too.
    writeBytes(settings, bytesOf(R"({"set": {"Channel": "Any", "Program In": "6"},
                                     "at": [{"time": "2:1", "pin": "Program Out", "label": "11"},
                                            {"time": 960, "pin": 3, "label": "Any"},
                                            {"time": "3s", "pin": "Program In", "label": "None"}]})"));
    // The file's --at at 960 goes first, so the command line's wins there.
    const std::vector<uint8_t> fromFile = played(
        in, {"--settings", settings, "--set", "Program Out=10", "--set", "Program In=7", "--at", "960:Program In=8"});
    // The file's settings written out in their order, followed by those of the command line.
    // Program In is set to 6 and then 7, and changed at 960 to Any and then 8; in both places the
    // last one counts.
    const std::vector<uint8_t> asArguments =
        played(in, {"--set", "Channel=Any", "--set", "Program In=6", "--set", "Program Out=10", "--set", "Program In=7",
                    "--at", "1440:Program Out=11", "--at", "960:Program In=Any", "--at", "2400:Program In=None", "--at",
                    "960:Program In=8"});
    EXPECT_FALSE(fromFile.empty());
    EXPECT_EQ(fromFile, asArguments);
    // Shows that the command line's two Program In settings have an effect. If they had none, the
    // comparison above would not prove that they override the file.
    EXPECT_NE(fromFile, played(in, {"--settings", settings, "--set", "Program Out=10"}));

    // From standard input too.
    const Outcome piped = semhost({"run", module, in, dir / "piped.mid", "--settings", "-", "--set", "Program Out=10",
                                   "--set", "Program In=7", "--at", "960:Program In=8"},
                                  settings);
    // ASSERT, because the next line reads a file that exists only if this run succeeded.
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(readBytes(dir / "piped.mid"), fromFile);

    // Several files in order, a later one overriding an earlier one: the
    // same song again from the file split in two, with a setting that the
    // second one replaces.
    const std::string first = dir / "first.json", second = dir / "second.json";
    writeBytes(first, bytesOf(R"({"set": {"Channel": "Any", "Program In": "9"},
                                  "at": [{"time": "2:1", "pin": "Program Out", "label": "11"}]})"));
    // Only Program In is repeated from the first file. Channel and the change at 2:1 must survive
    // from there, so a later file adds to an earlier one and replaces just the settings it names.
    writeBytes(second, bytesOf(R"({"set": {"Program In": "6"},
                                   "at": [{"time": 960, "pin": 3, "label": "Any"},
                                          {"time": "3s", "pin": "Program In", "label": "None"}]})"));
    // Also covers both ways to write the option, with the file as the next argument and joined by
    // an equals sign.
    EXPECT_EQ(played(in, {"--settings", first, "--settings=" + second, "--set", "Program Out=10", "--set",
                          "Program In=7", "--at", "960:Program In=8"}),
              fromFile);
    // The first read would use up standard input and leave nothing for the second, so the pair is
    // refused and twice.mid is not made.
    const Outcome twice = semhost({"run", module, in, dir / "twice.mid", "--settings", "-", "--settings", "-"});
    EXPECT_EQ(twice.err, "semhost: --settings -: standard input can be read once\n");

    struct Case {
        const char* name;
        std::string json;
        std::string message;  // after "semhost: FILE: "
    };
    // Messages lead to the place in the file: line and column for bad JSON, and a path such as
    // at[1] or set["Program In"] for a bad entry. The first input is 8 characters long, so its
    // error is at column 9, just past the end. Tick 11520 is eight bars of 1440. In the last case
    // the stray byte is column 14, but it is found wrong at the quote after it, column 15.
    const std::vector<Case> cases = {
        {"not JSON", "{\"set\": ", "line 1, column 9: "},
        {"unknown pin",
         R"({"at": [{"time": 0, "pin": "Channel", "label": "1"}, {"time": 0, "pin": "Volume", "label": "1"}]})",
         "at[1]: no pin \"Volume\""},
        {"unknown label", R"({"set": {"Program In": "0"}})",
         "set[\"Program In\"]: pin \"Program In\" has no label \"0\""},
        {"bad time", R"({"at": [{"time": "1:9", "pin": "Channel", "label": "1"}]})",
         "at[0].time: time \"1:9\": bar 1 has 3 beats (3/4)"},
        {"past the end", R"({"at": [{"time": "9:1", "pin": "Channel", "label": "1"}]})",
         "at[0].time: time \"9:1\" is tick 11520, past the end of the song at tick 5760 (--extend allows it)"},
        // Latin-1, which JSON does not take: the byte shown escaped, the line UTF-8.
        {"a byte that is not UTF-8", "{\"set\": {\"Caf\xE9\": \"1\"}}",
         "line 1, column 15: syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; last "
         "read: '\"Caf\\xE9\"'"},
    };
    for (const Case& c : cases) {
        // The same file is overwritten for each case, so the directory listing at the end stays
        // the same however many cases there are.
        writeBytes(settings, bytesOf(c.json));
        const Outcome result = semhost({"run", module, in, dir / "out.mid", "--settings", settings});
        EXPECT_EQ(result.status, 2) << c.name;
        // A result of 0 from find means that the error starts with this text. What follows is left
        // open, as the parser's own wording may go on after the position.
        EXPECT_EQ(result.err.find("semhost: " + settings + ": " + c.message), 0u) << c.name << ": " << result.err;
        // Exactly one newline: the error stays on one line even when it quotes the parser or odd
        // bytes from the file.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name << ": " << result.err;
    }
    // Neither out.mid nor twice.mid is here, so a run with bad settings writes no song.
    EXPECT_EQ(dir.names(),
              (std::set<std::string>{"waltz.mid", "settings.json", "piped.mid", "first.json", "second.json"}));
}

// The song is played twice with the same settings, once to a file and once to standard output. The
// summary goes to standard output in the first run and gives way to the song in the second, where
// it moves to standard error.
TEST_F(RunCli, JsonSummaryAndTraceGoBesideTheSongOnStandardOutput) {
    const std::string in = input(waltz, "waltz.mid");
    const std::vector<std::string> settings = {"--set", "Channel=Any",    "--set", "Program In=6",
                                               "--set", "Program Out=10", "--at",  "2:1:Channel=4"};
    std::vector<std::string> toFile = {"run", module, in, dir / "out.mid", "--json"};
    toFile.insert(toFile.end(), settings.begin(), settings.end());
    const Outcome result = semhost(toFile);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const nlohmann::json doc = nlohmann::json::parse(result.out);
    EXPECT_EQ(doc.at("input").get<std::string>(), in);
    EXPECT_EQ(doc.at("output").get<std::string>(), dir / "out.mid");
    // Only channel messages count: three program changes and two notes. The name, time signature
    // and tempo don't.
    EXPECT_EQ(doc.at("messagesIn").get<double>(), 5);
    // The change at 2:1 resends one program on each of the 16 channels, on top of the song's own 5
    // messages.
    EXPECT_EQ(doc.at("messagesOut").get<double>(), 5 + 16);
    ASSERT_EQ(doc.at("channels").size(), 16u);
    EXPECT_EQ(doc.at("channels").at(0).at("channel").get<double>(), 1);
    EXPECT_EQ(doc.at("channels").at(0).at("messagesIn").get<double>(), 3);
    // Three of its own and one resent.
    EXPECT_EQ(doc.at("channels").at(0).at("messagesOut").get<double>(), 4);
    EXPECT_EQ(doc.at("channels").at(3).at("messagesIn").get<double>(), 2);
    // 6 -> 10 at tick 0 on channel 1; at 1440 channel 4 alone is mapped, and plays 6.
    EXPECT_EQ(doc.at("messagesChanged").get<double>(), 2);
    EXPECT_EQ(doc.at("settingChanges").get<double>(), 1);
    EXPECT_EQ(doc.at("resends").get<double>(), 1);
    EXPECT_EQ(doc.at("resentMessages").get<double>(), 16);
    EXPECT_EQ(doc.at("warnings").size(), 0u);

    std::vector<std::string> toStdout = {"run", module, in, "-", "--json", "--trace"};
    toStdout.insert(toStdout.end(), settings.begin(), settings.end());
    const Outcome piped = semhost(toStdout);
    ASSERT_EQ(piped.status, 0) << piped.err;
    // Equal to the file byte for byte, so nothing of the trace or the summary got into the song.
    EXPECT_EQ(piped.outBytes(), readBytes(dir / "out.mid"));
    // The trace comes first on standard error, so the summary is found by its opening brace at the
    // end of a line. Everything from there on is parsed, which means nothing may follow the
    // summary.
    const std::size_t json = piped.err.find("{\n");
    ASSERT_NE(json, std::string::npos) << piped.err;
    EXPECT_NE(piped.err.find("ch 1 program 6 -> 10\n"), std::string::npos) << piped.err;
    EXPECT_EQ(nlohmann::json::parse(piped.err.substr(json)).at("messagesChanged").get<double>(), 2);
}

TEST_F(RunCli, QuietLeavesErrorsAndTheDataAskedFor) {
    const std::string in = input(song({track({noteOn(0, 0, 60)})}), "in.mid");
    // The misfit module sends on a pin the file has no place for: a warning.
    const Outcome loud = semhost({"run", MISFIT_MODULE_PATH, in, dir / "loud.mid"});
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_NE(loud.err.find("semhost: warning: "), std::string::npos);
    // The option is accepted both after the command's arguments and before the command. Quiet runs
    // must still write the same song as the loud one.
    for (const std::vector<std::string>& quiet :
         {std::vector<std::string>{"run", MISFIT_MODULE_PATH, in, dir / "quiet.mid", "--quiet"},
          std::vector<std::string>{"--quiet", "run", MISFIT_MODULE_PATH, in, dir / "quiet.mid"}}) {
        const Outcome result = semhost(quiet);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readBytes(dir / "quiet.mid"), readBytes(dir / "loud.mid"));
    }
    const Outcome json = semhost({"run", MISFIT_MODULE_PATH, in, dir / "quiet.mid", "--quiet", "--json"});
    EXPECT_EQ(json.err, "");
    // Each warning takes one line on standard error, so the number of lines in the loud run is the
    // number of warnings the summary must list, even with --quiet.
    EXPECT_EQ(nlohmann::json::parse(json.out).at("warnings").size(), lines(loud.err).size())
        << "the data asked for stays";

    // An error is not silenced: --quiet drops warnings, not the reason a run was refused.
    const Outcome error = semhost({"run", module, in, dir / "quiet.mid", "--quiet", "--set", "Volume=1"});
    EXPECT_EQ(error.status, 2);
    EXPECT_EQ(error.err.find("semhost: --set \"Volume=1\": no pin"), 0u) << error.err;

    // The table is what `info` is asked for, so --quiet must not shorten it.
    EXPECT_EQ(semhost({"info", module, "--quiet"}).out, semhost({"info", module}).out);

    const Outcome validate = semhost({"validate", module, "--quiet", "--seed", "1"});
    EXPECT_EQ(validate.status, 0) << validate.err;
    const std::vector<std::string> said = lines(validate.out);
    // Only the seed and the totals are left. The seed is passed in, so the first line is known in
    // advance.
    ASSERT_EQ(said.size(), 2u) << validate.out;
    EXPECT_EQ(said[0], "seed 1");
    EXPECT_NE(said[1].find(" passed, 0 failed"), std::string::npos) << said[1];
}

TEST_F(RunCli, BatchesPlayEveryFileAndReportTheOnesThatFail) {
    // The bundled example, songs of both kinds, one broken file and one
    // whose output may not be overwritten.
    std::vector<std::string> inputs = {EXAMPLE_SONG_PATH, input(waltz, "waltz.mid"), input(plain, "plain.mid")};
    const std::vector<uint8_t> whole = smf::write(waltz);
    // The header chunk takes 14 bytes and the track chunk's own header 8, so a cut at 30 leaves 8
    // bytes of the first track and the file ends in the middle of it.
    writeBytes(dir / "broken.mid", std::vector<uint8_t>(whole.begin(), whole.begin() + 30));
    inputs.push_back(dir / "broken.mid");
    inputs.push_back(input(plain, "locked.mid"));
    // More track chunks than a header can count: refused, and the files after it still play.
    std::vector<uint8_t> many = smf::write(plain);
    // The header counts tracks in 16 bits, at most 65535. The song has one track already, and
    // 65536 empty ones of 8 bytes each take it over the limit.
    for (int i = 0; i < 0x10000; ++i) many.insert(many.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
    writeBytes(dir / "many.mid", many);
    inputs.push_back(dir / "many.mid");
    // Odd numbers are waltzes, even ones the plain song. These six bring the batch to 12 files, of
    // which three fail.
    for (int i = 0; i < 6; ++i) inputs.push_back(input(i % 2 ? waltz : plain, "more" + std::to_string(i) + ".mid"));
    const std::vector<std::string> settings = {"--set", "Channel=Any",    "--set", "Program In=6",
                                               "--set", "Program Out=10", "--at",  "2:1:Program Out=11"};

    // What each good song gives when played alone, in the order of the inputs. The batch must
    // match these whatever the number of jobs.
    std::vector<std::vector<uint8_t>> expected;
    for (const std::string& in : inputs) {
        if (in == dir / "broken.mid" || in == dir / "locked.mid" || in == dir / "many.mid") continue;
        expected.push_back(played(in, settings));
    }

    // With one job and with four, the songs, the failures and the order of the messages must be
    // the same. Each round has its own folder, so the second can't pass on files left by the
    // first.
    for (const char* jobs : {"1", "4"}) {
        const std::string outDir = dir / (std::string("out-") + jobs);
        ASSERT_EQ(mkdir(outDir.c_str(), 0755), 0);
        // Put there before the run, with known content, so that the test can tell afterwards that
        // the file was left alone.
        writeBytes(outDir + "/locked.mid", bytesOf("keep"));
        ASSERT_EQ(chmod((outDir + "/locked.mid").c_str(), 0444), 0);
        std::vector<std::string> arguments = {"run", module, "--out-dir", outDir};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        arguments.insert(arguments.end(), {"-j", jobs});
        const Outcome result = semhost(arguments);
        // Status 1 says that some files failed while the rest were played. Refused arguments give
        // 2.
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "");
        const std::vector<std::string> said = lines(result.err);
        // Three failures in the order of the inputs, not of finishing, then the totals. The lines
        // are checked by index, so this must hold before they are read.
        ASSERT_EQ(said.size(), 4u) << result.err;
        EXPECT_EQ(said[0].find("semhost: " + dir / "broken.mid" + ": byte "), 0u) << said[0];
        EXPECT_EQ(said[1], "semhost: " + outDir + "/locked.mid: is read-only; not overwritten");
        // The song's own track and 65534 added ones make 65535, which is allowed. The next chunk
        // is one too many, and it starts 65534 * 8 bytes after the end of the original song.
        EXPECT_EQ(said[2], "semhost: " + dir / "many.mid" + ": byte " +
                               std::to_string(smf::write(plain).size() + 65534 * 8) + ": more than 65535 track chunks");
        EXPECT_EQ(said[3], "played 9 of 12 files into " + outDir + "; 3 failed");
        EXPECT_EQ(result.err.find('\r'), std::string::npos) << "no progress line off a terminal";

        std::set<std::string> names = {"locked.mid"};
        // Moves only for songs that were played, so it keeps step with `expected`, which skipped
        // the same three names.
        std::size_t e = 0;
        for (const std::string& in : inputs) {
            const std::string name = scratch::utf8(scratch::utf8(in).filename());
            if (name == "broken.mid" || name == "locked.mid" || name == "many.mid") continue;
            names.insert(name);
            EXPECT_EQ(readBytes(outDir + "/" + name), expected[e++]) << name << ", -j " << jobs;
        }
        // An exact list: the broken and oversized songs left no file, not even a partial one.
        EXPECT_EQ(scratch::namesIn(outDir), names);
        EXPECT_EQ(textOf(readBytes(outDir + "/locked.mid")), "keep");
    }

    // --json: one document for the batch; --quiet: the failures alone.
    const std::string outDir = dir / "out-json";
    // Unlike the folders above, this one is not made beforehand, so the run has to create it.
    std::vector<std::string> arguments = {"run", module, "--out-dir", outDir, "--json", "--quiet"};
    // The first four inputs are three good songs and the broken one.
    arguments.insert(arguments.end(), inputs.begin(), inputs.begin() + 4);
    const Outcome result = semhost(arguments);
    EXPECT_EQ(result.status, 1);
    // The line with the totals is gone under --quiet, which leaves the one failure.
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    const nlohmann::json doc = nlohmann::json::parse(result.out);
    EXPECT_EQ(doc.at("played").get<double>(), 3);
    EXPECT_EQ(doc.at("failed").get<double>(), 1);
    // Failed songs keep their place in the list, so entry i belongs to input i. Entry 1 is the
    // waltz and entry 3 the broken file.
    ASSERT_EQ(doc.at("songs").size(), 4u);
    EXPECT_EQ(doc.at("songs").at(1).at("input").get<std::string>(), inputs[1]);
    EXPECT_EQ(doc.at("songs").at(1).at("output").get<std::string>(), outDir + "/waltz.mid");
    EXPECT_EQ(doc.at("songs").at(1).at("messagesIn").get<double>(), 5);
    EXPECT_EQ(doc.at("songs").at(3).at("error").get<std::string>().find(inputs[3] + ": byte "), 0u);
    // A failed song has an error in place of counts, so a reader of the summary can tell the two
    // kinds apart by the key.
    EXPECT_FALSE(doc.at("songs").at(3).contains("messagesIn"));
}

// Songs that share a file name, as a game ships them (<song>/notes.mid),
// keep their folders below the inputs' longest common parent; inputs that
// would still meet are refused before anything plays.
TEST_F(RunCli, BatchesOfSongsThatShareANameKeepTheirFolders) {
    for (const char* folder : {"game", "game/intro", "game/level/one"})
        fs::create_directories(scratch::utf8(dir / folder));
    // The longest common parent is game, so the part of each path below it is kept:
    // game/level/one/notes.mid becomes level/one/notes.mid. The song directly in game ends up at
    // the top of the output folder.
    const std::vector<std::string> inputs = {input(waltz, "game/intro/notes.mid"),
                                             input(plain, "game/level/one/notes.mid"), input(plain, "game/notes.mid"),
                                             input(waltz, "game/level/other.mid")};
    const std::string outDir = dir / "out";
    std::vector<std::string> arguments = {"run", module, "--out-dir", outDir, "--quiet"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    const Outcome result = semhost(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    const char* outputs[] = {"intro/notes.mid", "level/one/notes.mid", "notes.mid", "level/other.mid"};
    // No settings in either run, so each song is compared with the one played alone from the same
    // input. This also shows that the two kinds of song weren't swapped.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(readBytes(outDir + "/" + outputs[i]), played(inputs[i], {})) << outputs[i];
    EXPECT_EQ(scratch::namesIn(outDir), (std::set<std::string>{"intro", "level", "notes.mid"}));

    // One file twice, by two spellings: nothing is played, nothing made.
    const std::string again = dir / "game/intro/../intro/notes.mid";
    // Both paths lead into intro, which makes that folder the common parent and notes.mid the
    // output name of both. The message quotes each path as it was typed.
    const Outcome twice = semhost({"run", module, "--out-dir", dir / "twice", inputs[0], again});
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(twice.err, "semhost: --out-dir: \"" + inputs[0] + "\" and \"" + again + "\" would both be written to " +
                             dir / "twice" + "/notes.mid\n");
    EXPECT_FALSE(fs::exists(scratch::utf8(dir / "twice")));
}

// A song read strictly, without a warning and with nothing but tracks after
// its header but where the writer puts it: what settings that change nothing
// must give back byte for byte.
bool wellFormed(const std::vector<uint8_t>& bytes) {
    smf::ReadOptions strict;
    strict.strict = true;
    const smf::File file = smf::File::open(bytes, strict);
    if (!file.ok() || !file.warnings().empty()) return false;
    bool trackSince = false;  // an unknown chunk before a track is written after the tracks
    // Walks from the last chunk to the first. Track, track, unknown passes, because the unknown
    // chunk is met before any track. Track, unknown, track does not: a track has been seen by the
    // time the unknown chunk comes up.
    for (auto chunk = file.chunks().rbegin(); chunk != file.chunks().rend(); ++chunk) {
        if (chunk->track != smf::Chunk::npos)
            trackSince = true;
        else if (trackSince)
            return false;
    }
    smf::TrackEvent event;
    for (std::size_t t = 0; t < file.trackCount(); ++t) {
        smf::TrackCursor cursor = file.track(t);
        // Reads the track to its end for the sake of the checks; the events themselves aren't
        // used. The loop ends on an error as well as at the end of the track, and failed() tells
        // which it was.
        while (cursor.next(event)) {}
        if (cursor.failed()) return false;
    }
    // Asked again now that the tracks have been read, so that a warning raised by reading them
    // counts too.
    return file.warnings().empty();
}

// The module's defaults change nothing: every well-formed song of the real
// corpora comes back byte for byte (running status, delta times, chunk
// layout), and every other that reads comes back as a file that reads
// strictly. One batch plays them all.
TEST_F(RunCli, SettingsThatChangeNothingGiveEverySongBack) {
    std::vector<std::string> inputs;
    std::string folders = SONG_FOLDERS;
    // SONG_FOLDERS is a list separated by colons. For "a:bc" the pieces are 0 to 1 and 2 to 4,
    // then `from` is 5 and the loop ends. The min turns "no more colons" into the end of the
    // string. An empty piece is not a directory and fails the check below.
    for (std::size_t from = 0, to; from <= folders.size(); from = to + 1) {
        to = std::min(folders.find(':', from), folders.size());
        const std::string folder = folders.substr(from, to - from);
        ASSERT_TRUE(fs::is_directory(folder)) << folder << ": missing; scripts/install-deps installs it";
        // Only files directly in the folder are taken, without the Markdown notes beside them.
        // Songs that don't read stay in and are dealt with below.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().extension() != ".md") inputs.push_back(entry.path().string());
    }
    // A directory lists its entries in no fixed order. Sorting gives the same batch on each run.
    std::sort(inputs.begin(), inputs.end());
    const std::string outDir = dir / "out";
    std::vector<std::string> arguments = {"run", module, "--out-dir", outDir, "--quiet", "--json"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    const Outcome result = semhost(arguments);
    // 1 is accepted, since songs that can't be read are expected in the collections. Anything
    // above means that the batch itself was refused.
    ASSERT_LE(result.status, 1) << result.err;
    const nlohmann::json songs = nlohmann::json::parse(result.out).at("songs");
    // The loop pairs songs[i] with inputs[i], which needs one entry for each input, failed ones
    // included.
    ASSERT_EQ(songs.size(), inputs.size());

    std::size_t identical = 0, fromPackages = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::vector<uint8_t> in = readBytes(inputs[i]);
        if (songs[i].contains("error")) {
            // A song may fail only if wellFormed() rejects it as well. The check keeps the program
            // from getting out of hard songs by refusing them.
            EXPECT_FALSE(wellFormed(in)) << inputs[i] << ": " << songs[i].at("error");
            continue;
        }
        const std::vector<uint8_t> out = readBytes(songs[i].at("output").get<std::string>());
        const smf::ReadResult back = smf::read(out);
        // Holds for each song that was played, well-formed or not: the output reads back without a
        // warning, even where the input needed leniency.
        EXPECT_TRUE(back.ok && back.warnings.empty()) << inputs[i] << ": " << back.error;
        if (!wellFormed(in)) continue;
        EXPECT_EQ(out, in) << inputs[i];
        identical += out == in;
        // rfind with a start of 0 only looks at the beginning of the string, so this counts the
        // paths that start with /usr/.
        fromPackages += inputs[i].rfind("/usr/", 0) == 0;
    }
    // Lower limits, so that the test can't pass because the folders were nearly empty or because
    // wellFormed() turned down almost everything.
    EXPECT_GE(fromPackages, 30u);
    EXPECT_GE(identical, 35u);
}

// A module with a byte, an integer and a host-value setting and two MIDI
// outputs (tests/host/modules/splitter_module.c): every setting type is set
// by its value, each MIDI output is written, and nothing it sends is dropped
// without a warning naming the pin.
TEST_F(RunCli, EverySettingTypeAndEveryMidiOutputIsReached) {
    const std::string splitter = SPLITTER_MODULE_PATH;
    // Two notes at tick 0 fall on either side of a split at 64, and a third at 960 meets the
    // change of transposition. The controller on channel 16 lets the tag show in the output.
    const smf::Song in = song({track(
        {meta(0, 0x03, "Split"), noteOn(0, 0, 60), noteOn(0, 0, 70), controller(10, 15, 20, 1), noteOn(960, 0, 80)},
        1920)});
    // From here on `song` is the path of the input file and hides the helper function of that
    // name.
    const std::string song = input(in, "split.mid");
    const std::string low = dir / "low.mid", high = dir / "high.mid";
    // Reads the first track of a written file. A file that can't be read gives an empty list,
    // which then fails the comparison as well.
    const auto events = [](const std::string& file) {
        const smf::ReadResult read = smf::read(readBytes(file));
        EXPECT_TRUE(read.ok) << file << ": " << read.error;
        return read.ok && !read.song.tracks.empty() ? read.song.tracks[0].events : std::vector<smf::Event>();
    };

    // By value: the split point a byte, the transposition an integer, the
    // tag a host value, answered as the instance opens; a change at 960
    // ends High Out's notes there, on High Out.
    Outcome result = semhost({"run", splitter, song, low, "--set", "Split=64", "--set", "Transpose=-12", "--set",
                              "Tag=4294967295", "--at", "960:Transpose=2", "--output", "High Out=" + high, "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Note 60 is below the split and stays as it is. The tag has all 32 bits set, and the
    // controller arrives with 0x7F, the lowest seven of them, in place of its 1.
    EXPECT_EQ(events(low),
              (std::vector<smf::Event>{meta(0, 0x03, "Split"), noteOn(0, 0, 60), controller(10, 15, 20, 0x7F)}));
    // Note 70 is above the split and goes down 12 to 58. After the change at 960, note 80 goes up
    // 2 to 82.
    std::vector<smf::Event> expectedHigh = {meta(0, 0x03, "Split"), noteOn(0, 0, 58)};
    // Controller 123 is All Notes Off, sent on each of the 16 channels ahead of the next note. A
    // note begun under the old transposition could otherwise go on sounding, as its note off would
    // be moved to a different pitch.
    for (int channel = 0; channel < 16; ++channel) expectedHigh.push_back(controller(960, channel, 123, 0));
    expectedHigh.push_back(noteOn(960, 0, 82));
    EXPECT_EQ(events(high), expectedHigh);
    const nlohmann::json summary = nlohmann::json::parse(result.out);
    EXPECT_EQ(summary.at("messagesChanged").get<double>(), 3);  // both high notes and the tag
    ASSERT_EQ(summary.at("outputs").size(), 2u);
    EXPECT_EQ(summary.at("outputs").at(0).at("name"), "Low Out");
    EXPECT_EQ(summary.at("outputs").at(0).at("file"), low);
    // The low note and the controller.
    EXPECT_EQ(summary.at("outputs").at(0).at("messagesOut").get<double>(), 2);
    EXPECT_EQ(summary.at("outputs").at(1).at("pin").get<double>(), 2);
    EXPECT_EQ(summary.at("outputs").at(1).at("file"), high);
    // Note 58, 16 times All Notes Off and note 82. Channel 1 has three of these: the two notes and
    // its own All Notes Off.
    EXPECT_EQ(summary.at("outputs").at(1).at("messagesOut").get<double>(), 18);
    EXPECT_EQ(summary.at("outputs").at(1).at("channels").at(0).at("messagesOut").get<double>(), 3);

    // The same from a settings file, numbers as numbers.
    writeBytes(dir / "split.json", bytesOf(R"({"set": {"Split": 64, "Transpose": -12, "Tag": "4294967295"},
                                               "at": [{"time": 960, "pin": "Transpose", "value": 2}]})"));
    const std::string high2 = dir / "high2.mid";
    // Names the output pin by its number, 2, where the first run used its label. Both files must
    // match those of the first run.
    result =
        semhost({"run", splitter, song, dir / "low2.mid", "--settings", dir / "split.json", "--output", "2=" + high2});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readBytes(dir / "low2.mid"), readBytes(low));
    EXPECT_EQ(readBytes(high2), readBytes(high));

    // The trace names what went to the other output.
    const Outcome traced = semhost({"run", splitter, song, dir / "traced.mid", "--set", "Split=64", "--trace"});
    ASSERT_EQ(traced.status, 0) << traced.err;
    // Note 70 is A#4 here. The first output gets nothing for it, and the part after the semicolon
    // shows it on pin 2. Transpose isn't set in this run, so the pitch is the same on both sides.
    EXPECT_NE(traced.out.find("ch 1 note on A#4 vel 100 -> nothing; pin 2: ch 1 note on A#4 vel 100\n"),
              std::string::npos)
        << traced.out;

    // Without --output, High Out's messages are counted and told.
    result = semhost({"run", splitter, song, dir / "low3.mid"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The run succeeds, and one line gives the number of messages left out instead of a line for
    // each. It also names the option that would keep them.
    EXPECT_EQ(result.err,
              "semhost: warning: the module sent 3 message(s) on pin 2 \"High Out\", a MIDI output no "
              "--output writes; left out (--output \"High Out=FILE\" writes them)\n");

    // Refused in one line naming the pin, before anything is written.
    struct Refusal {
        // Added after the module, input and output, so each case differs from a valid run only by
        // these options.
        std::vector<std::string> arguments;
        std::string line;
    };
    // The numbers lie just outside their ranges: 256 and -1 for a byte, 2147483648 for a signed
    // 32-bit integer, and -2147483649 for a host value, which takes signed and unsigned 32-bit
    // numbers alike. The last case gives one pin two outputs, by name and by number, with the same
    // file.
    const Refusal refusals[] = {
        {{"--set", "Split=256"},
         "--set \"Split=256\": pin \"Split\" takes a byte value, a whole number from 0 to 255, not \"256\""},
        {{"--at", "0:Split=-1"},
         "--at \"0:Split=-1\": pin \"Split\" takes a byte value, a whole number from 0 to 255, not \"-1\""},
        {{"--set", "Transpose=2147483648"},
         "--set \"Transpose=2147483648\": pin \"Transpose\" takes an integer value, a whole number from "
         "-2147483648 to 2147483647, not \"2147483648\""},
        {{"--set", "Transpose=1.5"},
         "--set \"Transpose=1.5\": pin \"Transpose\" takes an integer value, a whole number from -2147483648 to "
         "2147483647, not \"1.5\""},
        {{"--set", "Tag=-2147483649"},
         "--set \"Tag=-2147483649\": pin \"Tag\" takes a host value, a whole number from -2147483648 to "
         "4294967295, not \"-2147483649\""},
        {{"--at", "0:Tag=1"},
         "--at \"0:Tag=1\": pin \"Tag\" is a host value the module keeps no variable for: the host gives it "
         "once, as the instance opens (--set sets it)"},
        {{"--output", "Split=" + high},
         "--output \"Split=" + high +
             "\": pin \"Split\" is not a MIDI output (MIDI outputs: \"Low Out\", "
             "\"High Out\")"},
        {{"--output", "Low Out=" + high},
         "--output \"Low Out=" + high + "\": pin \"Low Out\" is the first MIDI output, which OUTPUT.mid takes"},
        {{"--output", "High Out=-"},
         "--output \"High Out=-\": standard output (\"-\") takes no second song; name a file"},
        {{"--output", "Side Out=" + high},
         "--output \"Side Out=" + high + "\": no pin \"Side Out\" (MIDI outputs: \"Low Out\", \"High Out\")"},
        {{"--output", "High Out=" + dir / "nowhere.mid", "--output", "2=" + dir / "nowhere.mid"},
         "--output \"2=" + dir / "nowhere.mid" + "\": " + dir / "nowhere.mid" + " is the file of another output"},
    };
    for (const Refusal& refusal : refusals) {
        std::vector<std::string> arguments = {"run", splitter, song, dir / "refused.mid"};
        arguments.insert(arguments.end(), refusal.arguments.begin(), refusal.arguments.end());
        const Outcome refused = semhost(arguments);
        EXPECT_EQ(refused.status, 2) << refusal.line;
        EXPECT_EQ(refused.err, "semhost: " + refusal.line + "\n");
        // Neither the main song nor the file of the other output may exist, so the options are
        // checked before any file is opened for writing.
        EXPECT_FALSE(fs::exists(scratch::utf8(dir / "refused.mid"))) << refusal.line;
        EXPECT_FALSE(fs::exists(scratch::utf8(dir / "nowhere.mid"))) << refusal.line;
    }

    // A batch: each song's High Out under the output's own folder.
    const std::string again = input(in, "again.mid");
    result = semhost({"run", splitter, "--out-dir", dir / "lows", song, again, "--set", "Split=64", "--set",
                      "Transpose=-12", "--set", "Tag=4294967295", "--at", "960:Transpose=2", "--output",
                      "High Out=" + dir / "highs", "--quiet"});
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* name : {"/split.mid", "/again.mid"}) {
        // Both inputs are the same song and the settings are those of the first run, so the files
        // from that run serve as the reference for each. In a batch the value of --output is a
        // folder, and songs keep their names inside it.
        EXPECT_EQ(readBytes(dir / "lows" + name), readBytes(low)) << name;
        EXPECT_EQ(readBytes(dir / "highs" + name), readBytes(high)) << name;
    }
}

TEST_F(RunCli, BatchesShowProgressOnATerminalOnly) {
    std::vector<std::string> arguments = {"run", module, "--out-dir", dir / "out"};
    for (int i = 0; i < 3; ++i) arguments.push_back(input(plain, "song" + std::to_string(i) + ".mid"));
    // script takes the command as one string and hands it to a shell, so each argument is quoted
    // here and the whole string once more below.
    std::string command = shell::quoted(SEMHOST_PATH);
    for (const std::string& argument : arguments) command += " " + shell::quoted(argument);
    // script gives the program a terminal and copies what it shows to the file.
    const std::string shown = control / "terminal";
    // With -e script ends with the status of the command it ran, without which the check for 0
    // below would say nothing about semhost. -q leaves out script's own messages, and -c gives the
    // command.
    const std::string wrapped =
        "script -qec " + shell::quoted(command) + " " + shell::quoted(shown) + " </dev/null >/dev/null 2>&1";
    // Where the tool is missing the test is reported as skipped, not as passed.
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) here";
    ASSERT_EQ(std::system(wrapped.c_str()), 0);
    const std::string screen = textOf(readBytes(shown));
    // The carriage return straight after "files" marks the progress line, which is drawn over in
    // place. The closing line goes on with "into" and the folder, so the two checks can't be met
    // by the same text.
    EXPECT_NE(screen.find("played 3 of 3 files\r"), std::string::npos) << screen;
    EXPECT_NE(screen.find("played 3 of 3 files into " + dir / "out"), std::string::npos) << screen;
}
