// The semhost binary as users drive `run` beyond one plain song: times in
// bars and seconds, settings files, pins by number, the JSON summary,
// batches of files, --quiet and --version. Each case compares the output
// with the same run said the plain way, written to a file of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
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

namespace {

using process::lines;
using process::Outcome;

const std::string tempo100bpm("\x09\x27\xC0", 3);  // 600000 microseconds a quarter note
const std::string threeFour("\x03\x02\x18\x08", 4);

// 3/4 at 100 beats per minute, programs 6 on channels 1 and 4, 4 bars.
const smf::Song waltz = song({
    track({meta(0, 0x03, "Waltz"), meta(0, 0x58, threeFour), meta(0, 0x51, tempo100bpm)}, 5760),
    track({program(0, 0, 5), noteOn(0, 0, 60), program(1440, 3, 5), noteOn(2000, 3, 64), program(4320, 0, 5)}),
});

// No time signature or tempo: 4/4 and 120 beats per minute.
const smf::Song plain = song({track({program(0, 2, 5), noteOn(480, 2, 60), program(3840, 2, 5)}, 7680)});

class RunCli : public ::testing::Test {
protected:
    scratch::Dir dir{"run-cli"};
    scratch::Dir control{"run-cli-control"};  // redirections, apart from the files under test
    std::string module = TAVREL_MODULE_PATH;
    int outputs = 0;

    std::string input(const smf::Song& music, const std::string& name) {
        writeBytes(dir / name, smf::write(music));
        return dir / name;
    }

    // semhost with arguments, stdin from stdinFile.
    Outcome semhost(const std::vector<std::string>& arguments, const std::string& stdinFile = "") {
        return process::run(SEMHOST_PATH, arguments, control / "", process::Options::input(stdinFile));
    }

    // What `run` writes for the song with these further arguments; empty
    // when it fails.
    std::vector<uint8_t> played(const std::string& in, std::vector<std::string> arguments) {
        const std::string out = control / ("out" + std::to_string(++outputs) + ".mid");
        arguments.insert(arguments.begin(), {"run", module, in, out});
        const Outcome result = semhost(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return result.status == 0 ? readBytes(out) : std::vector<uint8_t>();
    }
};

}  // namespace

TEST_F(RunCli, VersionComesFromTheRelease) {
    const Outcome version = semhost({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("semhost ") + TAVREL_VERSION + "\n" + TAVREL_COPYRIGHT + "\n");
    EXPECT_EQ(version.err, "");
    const Outcome help = semhost({"--help"});
    EXPECT_NE(help.out.find("  --version "), std::string::npos);
    EXPECT_NE(help.out.find("  --quiet "), std::string::npos);
}

TEST_F(RunCli, TimesInTicksBarsAndSecondsNameTheSameTick) {
    const std::string waltzFile = input(waltz, "waltz.mid"), plainFile = input(plain, "plain.mid");
    const std::vector<std::string> remap = {"--set", "Channel=Any", "--set", "Program In=6", "--set", "Program Out=10"};
    struct Case {
        const char* name;
        const std::string* file;
        std::string time;  // as the user writes it
        const char* tick;  // the tick it is
    };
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
        const std::vector<uint8_t> timed = played(*c.file, byTime);
        EXPECT_FALSE(timed.empty()) << c.name;
        EXPECT_EQ(timed, played(*c.file, byTick)) << c.name;
        EXPECT_NE(timed, played(*c.file, remap)) << c.name << ": the change must show";
    }

    // Past the end: refused unless --extend, which makes the song last until the change.
    const std::string out = dir / "out.mid";
    for (const char* time : {"5761", "5:2", "7.3s"}) {
        const Outcome refused = semhost({"run", module, waltzFile, out, "--at", std::string(time) + ":Channel=2"});
        EXPECT_EQ(refused.status, 2) << time;
        EXPECT_NE(refused.err.find("past the end of the song at tick 5760 (--extend allows it)\n"), std::string::npos)
            << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }
    EXPECT_EQ(dir.names(), (std::set<std::string>{"waltz.mid", "plain.mid"}));
    const smf::ReadResult extended = smf::read(played(waltzFile, {"--extend", "--at", "6:1:Channel=2"}));
    ASSERT_TRUE(extended.ok);
    EXPECT_EQ(extended.song.tracks[0].endTick, 5u * 1440);
    EXPECT_EQ(extended.song.tracks[1].endTick, waltz.tracks[1].endTick);
}

// A song that opens with a GM reset, as accompaniment generators write them:
// the programs a change at tick 0 sends must come after the reset, which
// would undo them, and before the song's own channel messages.
TEST_F(RunCli, ResendsComeAfterTheResetThatOpensASong) {
    const smf::Event gmOn{0, smf::Event::Kind::sysex, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}};
    const std::vector<smf::Event> opening = {meta(0, 0x03, "Song"), gmOn, meta(0, 0x51, tempo100bpm)};
    std::vector<smf::Event> events = opening;
    for (const smf::Event& e : {program(0, 0, 5), noteOn(0, 0, 60), program(960, 0, 7)}) events.push_back(e);
    const std::string in = input(song({track(events, 1920)}, 0), "gm.mid");
    const smf::ReadResult back = smf::read(played(in, {"--at", "0:Program Out=100"}));
    ASSERT_TRUE(back.ok) << back.error;
    std::vector<smf::Event> expected = opening;
    for (const smf::Event& e : resend(0, std::vector<int>(16, 99))) expected.push_back(e);
    for (const smf::Event& e : {program(0, 0, 5), noteOn(0, 0, 60), program(960, 0, 7)}) expected.push_back(e);
    EXPECT_EQ(show(back.song.tracks[0]), show(track(expected, 1920)));
}

TEST_F(RunCli, PinsByNumberAndLabelsInAnyCaseWithSpaces) {
    const std::string in = input(waltz, "waltz.mid");
    const std::vector<uint8_t> expected = played(in, {"--set", "Channel=Any", "--set", "Program In=6", "--set",
                                                      "Program Out=10", "--at", "1440:Program Out=12"});
    ASSERT_FALSE(expected.empty());
    const std::vector<std::vector<std::string>> spellings = {
        {"--set", "2=Any", "--set", "3=6", "--set", "4=10", "--at", "1440:4=12"},
        {"--set", "channel=any", "--set", "PROGRAM IN=6", "--set", "program out=10", "--at", "2:1:Program out=12"},
        {"--set", "Channel = Any", "--set", "Program In= 6", "--set", "Program Out =10", "--at",
         "1440:Program Out= 12"},
    };
    for (const auto& spelling : spellings) EXPECT_EQ(played(in, spelling), expected) << spelling[1];

    // The defaults by their labels, the values beside them.
    const Outcome info = semhost({"info", module});
    for (const char* row : {"  2  Channel      input      enumValue  Any (value -1)\n",
                            "  3  Program In   input      enumValue  1 (value 0)\n"})
        EXPECT_NE(info.out.find(row), std::string::npos) << row << info.out;
    const Outcome asJson = semhost({"info", module, "--json"});
    EXPECT_NE(asJson.out.find("\"default\": {\"label\": \"Any\", \"value\": -1}"), std::string::npos);
}

TEST_F(RunCli, SettingsFilesComeBeforeTheCommandLine) {
    const std::string in = input(waltz, "waltz.mid");
    const std::string settings = dir / "settings.json";
    writeBytes(settings, bytesOf(R"({"set": {"Channel": "Any", "Program In": "6"},
                                     "at": [{"time": "2:1", "pin": "Program Out", "label": "11"},
                                            {"time": 960, "pin": 3, "label": "Any"},
                                            {"time": "3s", "pin": "Program In", "label": "None"}]})"));
    // The file's --at at 960 goes first, so the command line's wins there.
    const std::vector<uint8_t> fromFile = played(
        in, {"--settings", settings, "--set", "Program Out=10", "--set", "Program In=7", "--at", "960:Program In=8"});
    const std::vector<uint8_t> asArguments =
        played(in, {"--set", "Channel=Any", "--set", "Program In=6", "--set", "Program Out=10", "--set", "Program In=7",
                    "--at", "1440:Program Out=11", "--at", "960:Program In=Any", "--at", "2400:Program In=None", "--at",
                    "960:Program In=8"});
    EXPECT_FALSE(fromFile.empty());
    EXPECT_EQ(fromFile, asArguments);
    EXPECT_NE(fromFile, played(in, {"--settings", settings, "--set", "Program Out=10"}));

    // From standard input too.
    const Outcome piped = semhost({"run", module, in, dir / "piped.mid", "--settings", "-", "--set", "Program Out=10",
                                   "--set", "Program In=7", "--at", "960:Program In=8"},
                                  settings);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(readBytes(dir / "piped.mid"), fromFile);

    // Several files in order, a later one overriding an earlier one: the
    // same song again from the file split in two, with a setting that the
    // second one replaces.
    const std::string first = dir / "first.json", second = dir / "second.json";
    writeBytes(first, bytesOf(R"({"set": {"Channel": "Any", "Program In": "9"},
                                  "at": [{"time": "2:1", "pin": "Program Out", "label": "11"}]})"));
    writeBytes(second, bytesOf(R"({"set": {"Program In": "6"},
                                   "at": [{"time": 960, "pin": 3, "label": "Any"},
                                          {"time": "3s", "pin": "Program In", "label": "None"}]})"));
    EXPECT_EQ(played(in, {"--settings", first, "--settings=" + second, "--set", "Program Out=10", "--set",
                          "Program In=7", "--at", "960:Program In=8"}),
              fromFile);
    const Outcome twice = semhost({"run", module, in, dir / "twice.mid", "--settings", "-", "--settings", "-"});
    EXPECT_EQ(twice.err, "semhost: --settings -: standard input can be read once\n");

    struct Case {
        const char* name;
        std::string json;
        std::string message;  // after "semhost: FILE: "
    };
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
    };
    for (const Case& c : cases) {
        writeBytes(settings, bytesOf(c.json));
        const Outcome result = semhost({"run", module, in, dir / "out.mid", "--settings", settings});
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_EQ(result.err.find("semhost: " + settings + ": " + c.message), 0u) << c.name << ": " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name << ": " << result.err;
    }
    EXPECT_EQ(dir.names(),
              (std::set<std::string>{"waltz.mid", "settings.json", "piped.mid", "first.json", "second.json"}));
}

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
    EXPECT_EQ(doc.at("messagesIn").get<double>(), 5);
    EXPECT_EQ(doc.at("messagesOut").get<double>(), 5 + 16);
    ASSERT_EQ(doc.at("channels").size(), 16u);
    EXPECT_EQ(doc.at("channels").at(0).at("channel").get<double>(), 1);
    EXPECT_EQ(doc.at("channels").at(0).at("messagesIn").get<double>(), 3);
    EXPECT_EQ(doc.at("channels").at(0).at("messagesOut").get<double>(), 4);
    EXPECT_EQ(doc.at("channels").at(3).at("messagesIn").get<double>(), 2);
    // 6 -> 10 at tick 0 on channel 1; at 1440 channel 4 alone is mapped, and plays 6.
    EXPECT_EQ(doc.at("programChangesRewritten").get<double>(), 2);
    EXPECT_EQ(doc.at("settingChanges").get<double>(), 1);
    EXPECT_EQ(doc.at("resends").get<double>(), 1);
    EXPECT_EQ(doc.at("resentMessages").get<double>(), 16);
    EXPECT_EQ(doc.at("warnings").size(), 0u);

    std::vector<std::string> toStdout = {"run", module, in, "-", "--json", "--trace"};
    toStdout.insert(toStdout.end(), settings.begin(), settings.end());
    const Outcome piped = semhost(toStdout);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.outBytes(), readBytes(dir / "out.mid"));
    const std::size_t json = piped.err.find("{\n");
    ASSERT_NE(json, std::string::npos) << piped.err;
    EXPECT_NE(piped.err.find("ch 1 program 6 -> 10\n"), std::string::npos) << piped.err;
    EXPECT_EQ(nlohmann::json::parse(piped.err.substr(json)).at("programChangesRewritten").get<double>(), 2);
}

TEST_F(RunCli, QuietLeavesErrorsAndTheDataAskedFor) {
    const std::string in = input(song({track({noteOn(0, 0, 60)})}), "in.mid");
    // The misfit module sends on a pin the file has no place for: a warning.
    const Outcome loud = semhost({"run", MISFIT_MODULE_PATH, in, dir / "loud.mid"});
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_NE(loud.err.find("semhost: warning: "), std::string::npos);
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
    EXPECT_EQ(nlohmann::json::parse(json.out).at("warnings").size(), lines(loud.err).size())
        << "the data asked for stays";

    const Outcome error = semhost({"run", module, in, dir / "quiet.mid", "--quiet", "--set", "Volume=1"});
    EXPECT_EQ(error.status, 2);
    EXPECT_EQ(error.err.find("semhost: --set \"Volume=1\": no pin"), 0u) << error.err;

    EXPECT_EQ(semhost({"info", module, "--quiet"}).out, semhost({"info", module}).out);

    const Outcome validate = semhost({"validate", module, "--quiet", "--seed", "1"});
    EXPECT_EQ(validate.status, 0) << validate.err;
    const std::vector<std::string> said = lines(validate.out);
    ASSERT_EQ(said.size(), 2u) << validate.out;
    EXPECT_EQ(said[0], "seed 1");
    EXPECT_NE(said[1].find(" passed, 0 failed"), std::string::npos) << said[1];
}

TEST_F(RunCli, BatchesPlayEveryFileAndReportTheOnesThatFail) {
    // The bundled example, songs of both kinds, one broken file and one
    // whose output may not be overwritten.
    std::vector<std::string> inputs = {EXAMPLE_SONG_PATH, input(waltz, "waltz.mid"), input(plain, "plain.mid")};
    const std::vector<uint8_t> whole = smf::write(waltz);
    writeBytes(dir / "broken.mid", std::vector<uint8_t>(whole.begin(), whole.begin() + 30));
    inputs.push_back(dir / "broken.mid");
    inputs.push_back(input(plain, "locked.mid"));
    // More track chunks than a header can count: refused, and the files after it still play.
    std::vector<uint8_t> many = smf::write(plain);
    for (int i = 0; i < 0x10000; ++i) many.insert(many.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
    writeBytes(dir / "many.mid", many);
    inputs.push_back(dir / "many.mid");
    for (int i = 0; i < 6; ++i) inputs.push_back(input(i % 2 ? waltz : plain, "more" + std::to_string(i) + ".mid"));
    const std::vector<std::string> settings = {"--set", "Channel=Any",    "--set", "Program In=6",
                                               "--set", "Program Out=10", "--at",  "2:1:Program Out=11"};

    std::vector<std::vector<uint8_t>> expected;
    for (const std::string& in : inputs) {
        if (in == dir / "broken.mid" || in == dir / "locked.mid" || in == dir / "many.mid") continue;
        expected.push_back(played(in, settings));
    }

    for (const char* jobs : {"1", "4"}) {
        const std::string outDir = dir / (std::string("out-") + jobs);
        ASSERT_EQ(mkdir(outDir.c_str(), 0755), 0);
        writeBytes(outDir + "/locked.mid", bytesOf("keep"));
        ASSERT_EQ(chmod((outDir + "/locked.mid").c_str(), 0444), 0);
        std::vector<std::string> arguments = {"run", module, "--out-dir", outDir};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        arguments.insert(arguments.end(), {"-j", jobs});
        const Outcome result = semhost(arguments);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "");
        const std::vector<std::string> said = lines(result.err);
        ASSERT_EQ(said.size(), 4u) << result.err;
        EXPECT_EQ(said[0].find("semhost: " + dir / "broken.mid" + ": byte "), 0u) << said[0];
        EXPECT_EQ(said[1], "semhost: " + outDir + "/locked.mid: is read-only; not overwritten");
        EXPECT_EQ(said[2], "semhost: " + dir / "many.mid" + ": byte " +
                               std::to_string(smf::write(plain).size() + 65534 * 8) + ": more than 65535 track chunks");
        EXPECT_EQ(said[3], "played 9 of 12 files into " + outDir + "; 3 failed");
        EXPECT_EQ(result.err.find('\r'), std::string::npos) << "no progress line off a terminal";

        std::set<std::string> names = {"locked.mid"};
        std::size_t e = 0;
        for (const std::string& in : inputs) {
            const std::string name = scratch::utf8(scratch::utf8(in).filename());
            if (name == "broken.mid" || name == "locked.mid" || name == "many.mid") continue;
            names.insert(name);
            EXPECT_EQ(readBytes(outDir + "/" + name), expected[e++]) << name << ", -j " << jobs;
        }
        EXPECT_EQ(scratch::namesIn(outDir), names);
        EXPECT_EQ(textOf(readBytes(outDir + "/locked.mid")), "keep");
    }

    // --json: one document for the batch; --quiet: the failures alone.
    const std::string outDir = dir / "out-json";
    std::vector<std::string> arguments = {"run", module, "--out-dir", outDir, "--json", "--quiet"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.begin() + 4);
    const Outcome result = semhost(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    const nlohmann::json doc = nlohmann::json::parse(result.out);
    EXPECT_EQ(doc.at("played").get<double>(), 3);
    EXPECT_EQ(doc.at("failed").get<double>(), 1);
    ASSERT_EQ(doc.at("songs").size(), 4u);
    EXPECT_EQ(doc.at("songs").at(1).at("input").get<std::string>(), inputs[1]);
    EXPECT_EQ(doc.at("songs").at(1).at("output").get<std::string>(), outDir + "/waltz.mid");
    EXPECT_EQ(doc.at("songs").at(1).at("messagesIn").get<double>(), 5);
    EXPECT_EQ(doc.at("songs").at(3).at("error").get<std::string>().find(inputs[3] + ": byte "), 0u);
    EXPECT_FALSE(doc.at("songs").at(3).contains("messagesIn"));
}

TEST_F(RunCli, BatchesShowProgressOnATerminalOnly) {
    std::vector<std::string> arguments = {"run", module, "--out-dir", dir / "out"};
    for (int i = 0; i < 3; ++i) arguments.push_back(input(plain, "song" + std::to_string(i) + ".mid"));
    std::string command = shell::quoted(SEMHOST_PATH);
    for (const std::string& argument : arguments) command += " " + shell::quoted(argument);
    // script gives the program a terminal and copies what it shows to the file.
    const std::string shown = control / "terminal";
    const std::string wrapped =
        "script -qec " + shell::quoted(command) + " " + shell::quoted(shown) + " </dev/null >/dev/null 2>&1";
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) here";
    ASSERT_EQ(std::system(wrapped.c_str()), 0);
    const std::string screen = textOf(readBytes(shown));
    EXPECT_NE(screen.find("played 3 of 3 files\r"), std::string::npos) << screen;
    EXPECT_NE(screen.find("played 3 of 3 files into " + dir / "out"), std::string::npos) << screen;
}
