// The semhost binary as a user runs it: files in, files out, exit status and
// the one stderr line of every error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/midi/midi_file.h"
#include "tests/host/support/process.h"
#include "tests/host/support/scratch_dir.h"
#include "tests/host/support/shell.h"
#include "tests/host/support/songs.h"

using scratch::writeBytes;
using namespace songs;

namespace {

// Starts the semhost program as a separate process and checks what its info, run and validate
// commands leave behind. The fixture gives a test its own directory, into which it writes a song
// built by the song helpers or raw bytes put together by hand. The command line then goes through
// one helper that returns status, stdout and stderr, and the written file is read back or compared
// byte for byte. Nothing is shared between tests but constants, so within a test the order
// matters: input first, old output removed or planted, then the run, then the checks. A file
// counts as present here when it can be opened for reading.
bool exists(const std::string& path) { return std::ifstream(path).good(); }

using process::lines;
using process::Outcome;

// The members are initialised in the order they are declared, so scratchDir must stay above dir,
// which is made from it. The directory belongs to the fixture object, so paths kept as plain
// strings are of use only while the test runs.
class SemhostCli : public ::testing::Test {
protected:
    // Every test in a directory of its own, made anew for each run (two
    // checkouts may share the temporary directory), named with a space and a
    // quote so that paths are passed whole.
    scratch::Dir scratchDir{std::string("semhost cli 'test' ") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    // Must end in a separator, because the tests form paths by plain concatenation, such as dir +
    // "out.mid".
    std::string dir = scratchDir / "";
    std::string module = TAVREL_MODULE_PATH;

    // A non-zero status is returned like any other outcome, so the caller has to check it. The
    // arguments go as a list and need no quoting, though the directory name holds a space and
    // quotes.
    Outcome semhost(const std::vector<std::string>& arguments) { return process::run(SEMHOST_PATH, arguments, dir); }

    // Writes the song under dir and returns the full path. The name may hold a subfolder, but that
    // folder must exist already. A second call with the same name replaces the earlier song.
    std::string input(const smf::Song& song, const std::string& name = "in.mid") {
        writeBytes(dir + name, smf::write(song));
        return dir + name;
    }

    // The files in dir besides the ones the test wrote and the redirections.
    std::vector<std::string> strayFiles(const std::vector<std::string>& known) {
        // Looks at the top level of dir only, and a subdirectory counts as an entry like a file.
        // The known entries must be full paths built from dir, since they are compared as dir +
        // name; a bare "in.mid" would match nothing and in.mid would be reported as stray.
        std::vector<std::string> stray;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name == "stdout" || name == "stderr") continue;
            bool isKnown = false;
            for (const std::string& each : known) isKnown = isKnown || dir + name == each;
            if (!isKnown) stray.push_back(name);
        }
        return stray;
    }
};

// The tempo bytes 07 A1 20 are 500000 microseconds per quarter note. Track 0 is held open until
// tick 2000, well past the last event at tick 480, which is why --at accepts ticks up to 2000 and
// refuses 2001. Programs are stored from 0 but labelled from 1, so the 5 here is "6" on the
// command line and in the trace.
const smf::Song twoTracks = song({
    track({meta(0, 0x03, "Conductor"), meta(0, 0x51, std::string("\x07\xA1\x20", 3))}, 2000),
    track({program(0, 3, 5), noteOn(0, 3, 60), program(480, 3, 6)}),
});

}  // namespace

// Sends one song through the remapping and a change of settings at tick 100. Of the two programs
// on channel 4, only the one labelled 6 matches Program In; the later one, labelled 7, must pass
// unchanged.
TEST_F(SemhostCli, RunWritesTheRemappedSong) {
    const std::string in = input(twoTracks);
    const std::string out = dir + "out.mid";
    writeBytes(out, {'o', 'l', 'd'});  // replaced whole
    // Both spellings of an option are used, "--set" with the value as the next word and "--set="
    // with it attached. Pin names contain a space, so this also shows that an argument reaches the
    // program unsplit.
    const Outcome result = semhost({"run", module, in, out, "--set", "Channel=Any", "--set=Program In=6", "--set",
                                    "Program Out=10", "--at", "100:Program Out=11", "--trace"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string written = process::readFile(out);
    const smf::ReadResult back = smf::read(std::vector<uint8_t>(written.begin(), written.end()));
    ASSERT_TRUE(back.ok) << back.error;
    // The change at tick 100 makes the module send programs that were not in the input, and they
    // are expected in track 0. They can simply be appended, since the events already there are at
    // tick 0.
    std::vector<smf::Event> track0 = twoTracks.tracks[0].events;
    // One entry for each of the 16 channels, holding the program as stored. Index 3 is channel 4,
    // and 10 is what the label 11 from --at stands for.
    std::vector<int> resent(16, 0);
    resent[3] = 10;  // channel 4 last heard program 6
    for (const smf::Event& e : resend(100, resent)) track0.push_back(e);
    EXPECT_EQ(show(back.song.tracks[0]), show(track(track0, 2000)));
    // The stored 5 became 9, which is label 10. The program at tick 480 is stored as 6, does not
    // match and stays, even though the setting has changed by then.
    EXPECT_EQ(show(back.song.tracks[1]), show(track({program(0, 3, 9), noteOn(0, 3, 60), program(480, 3, 6)})));
    // The trace counts tracks from 0 but shows channels and programs from 1, so the event given as
    // channel 3, program 5 reads "ch 4 program 6".
    EXPECT_NE(result.out.find("       0  track 1    ch 4 program 6 -> 10\n"), std::string::npos) << result.out;
    EXPECT_EQ(strayFiles({in, out}), std::vector<std::string>());
}

TEST_F(SemhostCli, InfoPrintsTextAndJson) {
    const Outcome text = semhost({"info", module});
    ASSERT_EQ(text.status, 0) << text.err;
    // A find that gives 0 means the text starts with this; text that is absent gives npos, which
    // fails as well.
    EXPECT_EQ(text.out.find("Module:       Tavrel\n"), 0u) << text.out;
    const Outcome asJson = semhost({"info", module, "--json"});
    ASSERT_EQ(asJson.status, 0) << asJson.err;
    const nlohmann::json doc = nlohmann::json::parse(asJson.out);
    EXPECT_EQ(doc.at("name").get<std::string>(), "Tavrel");
    EXPECT_EQ(doc.at("pins").at(3).at("name").get<std::string>(), "Program In");
    // Position, label and value of a choice are three different numbers: the choice at index 7 is
    // labelled "6" and has the value 5. A script that mixes them up would set the wrong program.
    EXPECT_EQ(doc.at("pins").at(3).at("choices").at(7).at("label").get<std::string>(), "6");
    EXPECT_EQ(doc.at("pins").at(3).at("choices").at(7).at("value").get<double>(), 5);
}

// A name is bytes: every command's JSON gives the same bytes that are not
// UTF-8 the same way (each as the Latin-1 character of its value), so that a
// script can match info's module to validate's and a song to its batch entry.
TEST_F(SemhostCli, EveryCommandsJsonGivesTheSameNameForBytesThatAreNotUtf8) {
    // None of the three high bytes forms valid UTF-8 here. Taken as Latin-1, E9 becomes C3 A9, 80
    // becomes C2 80 and FF becomes C3 BF, which gives the name in asJson.
    const std::string folder = "caf\xE9 \x80\xFF";
    const std::string asJson = "caf\xC3\xA9 \xC2\x80\xC3\xBF";
    const std::string here = dir + folder + "/";
    ASSERT_EQ(mkdir(here.c_str(), 0700), 0) << std::strerror(errno);
    // The module is copied into the folder so that its own path carries the odd bytes too, not
    // only the song's.
    const std::string copy = here + "tavrel.so";
    std::filesystem::copy_file(module, copy);
    const std::string in = input(twoTracks, folder + "/in.mid");
    const std::string named = dir + asJson + "/";  // how every document must name what is in `here`

    // A wrong status is recorded and the test goes on, but output that is not JSON makes parse
    // throw, which ends the test as a failure.
    const auto document = [this](const std::vector<std::string>& arguments, int status) {
        const Outcome result = semhost(arguments);
        EXPECT_EQ(result.status, status) << result.err;
        return nlohmann::json::parse(result.out);
    };
    const nlohmann::json info = document({"info", copy, "--json"}, 0);
    // One check is enough, as only the module's name in the document matters here.
    const nlohmann::json validate = document({"validate", copy, "--only", "library loads", "--json"}, 0);
    const nlohmann::json run = document({"run", copy, in, here + "out.mid", "--json"}, 0);
    // The second input does not exist, so the batch ends with status 1 and still has to print its
    // whole document. The failing song is wanted because its error text also contains a path.
    const nlohmann::json batch =
        document({"run", copy, "--out-dir", here + "out", in, here + "none.mid", "-j", "1", "--json"}, 1);

    EXPECT_EQ(info.at("module"), named + "tavrel.so");
    EXPECT_EQ(validate.at("module"), named + "tavrel.so");
    EXPECT_EQ(run.at("input"), named + "in.mid");
    EXPECT_EQ(run.at("output"), named + "out.mid");
    const nlohmann::json& songs = batch.at("songs");
    EXPECT_EQ(songs.at(0).at("input"), named + "in.mid");
    EXPECT_EQ(songs.at(0).at("output"), named + "out/in.mid");
    EXPECT_EQ(songs.at(1).at("output"), named + "out/none.mid");
    // The path must be converted inside the message as well, not just in the fields that hold
    // nothing but a path.
    EXPECT_EQ(songs.at(1).at("error").get<std::string>().find(named + "none.mid: "), 0u) << songs.at(1);
}

// Help wins over whatever else is on the command line: a module that does not exist and an unknown
// option after -h must both be ignored.
TEST_F(SemhostCli, HelpGoesToStdoutWithStatusZero) {
    struct Case {
        std::vector<std::string> arguments;
        std::string start;
    };
    // The blank line at the end of some starts tells a command's own help from the general one:
    // after the same first line, the general help goes on with the usage of run.
    const std::vector<Case> cases = {
        {{"--help"}, "usage: semhost info MODULE [--json] [--quiet]\n       semhost run MODULE"},
        {{"-h"}, "usage: semhost info MODULE [--json] [--quiet]\n"},
        {{"--quiet", "--help"}, "usage: semhost info MODULE [--json] [--quiet]\n"},
        {{"info", "--help"}, "usage: semhost info MODULE [--json] [--quiet]\n\n"},
        {{"info", "-h"}, "usage: semhost info MODULE [--json] [--quiet]\n\n"},
        {{"info", "no such module", "-h"}, "usage: semhost info MODULE"},
        {{"run", "--help"}, "usage: semhost run MODULE INPUT.mid OUTPUT.mid [--set \"PIN=VALUE\"]...\n"},
        {{"run", module, "-h", "--bogus"}, "usage: semhost run MODULE"},
        {{"--quiet", "run", "-h"}, "usage: semhost run MODULE"},
        {{"validate", "--help"},
         "usage: semhost validate MODULE... [--seed N] [--timeout SECONDS] [--memory MB]\n"
         "                        [--only PATTERN]... [--skip PATTERN]... [--repeat N]\n"
         "                        [--json] [--junit FILE] [--save-failing DIR]\n"
         "                        [--in-process] [--quiet]\n"
         "       semhost validate --list [--only PATTERN]... [--skip PATTERN]...\n"
         "                        [--quiet]\n\n"},
        {{"validate", "-h"}, "usage: semhost validate MODULE"},
    };
    for (const Case& c : cases) {
        const Outcome result = semhost(c.arguments);
        const std::string where = c.arguments[0] + " " + c.arguments.back();
        EXPECT_EQ(result.status, 0) << where;
        EXPECT_EQ(result.out.find(c.start), 0u) << where << ": " << result.out;
        EXPECT_NE(result.out.find("  -h, --help"), std::string::npos) << where;
        EXPECT_EQ(result.err, "") << where;
        // A command's help ends with what its own exit status tells, and
        // names no module of any product.
        const std::string last = result.out.substr(result.out.rfind("Exit status: "));
        // True for the help of run and for the general help, which is known by its hint "semhost
        // COMMAND --help". The comparison below works both ways: these must mention OUTPUT.mid in
        // their exit status, and the others must not.
        const bool aboutRun = result.out.rfind("usage: semhost run", 0) == 0 ||
                              result.out.find("semhost COMMAND --help") != std::string::npos;
        EXPECT_EQ(last.find("OUTPUT.mid") != std::string::npos, aboutRun) << where << ": " << last;
        EXPECT_EQ(result.out.find("tavrel"), std::string::npos) << where;
    }
}

// Runs each wrong command line twice, once with no output file and once with one already there, to
// show that a failed run neither creates nor touches it. A new case needs a message that names the
// culprit, and any new input file must join the known files in the strayFiles call.
TEST_F(SemhostCli, EveryErrorIsOneLineStatusTwoAndNoOutput) {
    const std::string good = input(twoTracks);
    std::vector<uint8_t> bytes = smf::write(twoTracks);
    const std::string truncated = dir + "truncated.mid";
    // With five bytes gone, the last track chunk declares more data than the file holds.
    writeBytes(truncated, std::vector<uint8_t>(bytes.begin(), bytes.end() - 5));
    const std::string garbage = dir + "garbage.mid";
    // RIFF files are not refused outright, as one that wraps a MIDI file is read; this one is only
    // eight bytes long and holds no such file.
    writeBytes(garbage, {'R', 'I', 'F', 'F', 0, 0, 0, 0});
    const std::string empty = dir + "empty.mid";
    writeBytes(empty, {});
    const std::string notLibrary = dir + "notes.txt";
    writeBytes(notLibrary, {'h', 'i', '\n'});
    const std::string missing = dir + "missing.mid";
    const std::string manyChunks = dir + "many.mid";  // more tracks than a header can count
    bytes = smf::write(song({track({})}));
    // The song has one track of its own, so 65537 chunks follow the header. The header takes 14
    // bytes and the first track 12, so the added chunks start at byte 26, 8 bytes apart. The
    // 65536th chunk, the first one too many, is at 26 + 65534 * 8 = 524298, the offset the message
    // must name.
    for (int i = 0; i < 0x10000; ++i) bytes.insert(bytes.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
    writeBytes(manyChunks, bytes);
    const std::string stoppedClock = dir + "tempo0.mid";
    // The tempo event starts at byte 22, after the 14 byte header and the 8 byte chunk head. Its
    // time, FF, 51 and length take four bytes, so the zero value is at byte 26. The string needs
    // its explicit length, since a literal of zeros would end at the first one.
    writeBytes(stoppedClock, smf::write(song({track({meta(0, 0x51, std::string(3, '\0')), noteOn(0, 1, 60)})})));
    const std::string out = dir + "out.mid";
    const std::string nowhere = dir + "no such dir/out.mid";

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;  // the line must start with it
        std::string output;   // the file that must not appear or change
    };
    const std::string m = module;
    // Messages that end in a newline fix the whole line, the others only its start. Cases whose
    // command writes nothing still name out, which then merely has to stay as it was. In the batch
    // cases out is the folder to be made; in the second pass a plain file stands there, and the
    // message must still be about the bad argument.
    const std::vector<Case> cases = {
        {"input missing", {"run", m, missing, out}, "semhost: " + missing + ": No such file or directory", out},
        {"input is a directory", {"run", m, dir, out}, "semhost: " + dir + ": Is a directory", out},
        {"input truncated", {"run", m, truncated, out}, "semhost: " + truncated + ": byte ", out},
        {"input not midi", {"run", m, garbage, out}, "semhost: " + garbage + ": byte 0: not a midi file", out},
        {"input empty", {"run", m, empty, out}, "semhost: " + empty + ": byte 0: ", out},
        {"input of more than 65535 track chunks",
         {"run", m, manyChunks, out},
         "semhost: " + manyChunks + ": byte 524298: more than 65535 track chunks\n",
         out},
        {"a tempo of 0, strictly",
         {"run", m, stoppedClock, out, "--strict"},
         "semhost: " + stoppedClock + ": byte 26: tempo of 0 microseconds per quarter note\n",
         out},
        {"module missing", {"run", dir + "nope.so", good, out}, "semhost: " + dir + "nope.so: cannot load", out},
        {"module not a library", {"run", notLibrary, good, out}, "semhost: " + notLibrary + ": cannot load", out},
        {"module without makeModule",
         {"run", NO_MAKE_MODULE_PATH, good, out},
         std::string("semhost: ") + NO_MAKE_MODULE_PATH + ": no export makeModule",
         out},
        {"makeModule refuses",
         {"run", MISFIT_REFUSING_PATH, good, out},
         std::string("semhost: ") + MISFIT_REFUSING_PATH + ": makeModule(0, 1) refused",
         out},
        {"unknown pin",
         {"run", m, good, out, "--set", "Volume=3"},
         "semhost: --set \"Volume=3\": no pin \"Volume\"",
         out},
        {"--at without value", {"run", m, good, out, "--at"}, "semhost: run: --at needs a value", out},
        {"a module after --only",
         {"validate", "--only", "pin*", m},
         "semhost: validate: missing MODULE: \"" + m +
             "\" was taken as a --only value, as --only takes the words after it; put MODULE before --only (see "
             "semhost validate --help)\n",
         out},
        {"--at past the end",
         {"run", m, good, out, "--at", "2001:Channel=1"},
         "semhost: --at \"2001:Channel=1\": tick 2001 is past the end of the song at tick 2000 (--extend allows it)\n",
         out},
        {"settings file missing",
         {"run", m, good, out, "--settings", dir + "none.json"},
         "semhost: " + dir + "none.json: No such file or directory",
         out},
        {"settings file and INPUT both standard input",
         {"run", m, "-", out, "--settings", "-"},
         "semhost: --settings -: standard input is INPUT.mid already",
         out},
        {"-j without --out-dir", {"run", m, good, out, "-j", "2"}, "semhost: run: -j goes with --out-dir", out},
        {"batch: bad -j", {"run", m, "--out-dir", out, good, "-j0"}, "semhost: -j \"0\": expected a number", out},
        {"batch: --trace",
         {"run", m, "--out-dir", out, good, "--trace"},
         "semhost: run: --trace does not go with",
         out},
        {"batch: no input", {"run", m, "--out-dir", out}, "semhost: run: missing INPUT.mid", out},
        {"batch: bad --set",
         {"run", m, "--out-dir", out, good, "--set", "Volume=1"},
         "semhost: --set \"Volume=1\": no pin",
         out},
        {"batch: bad --at label",
         {"run", m, "--out-dir", out, good, "--at", "2:1:Channel=17"},
         "semhost: --at \"2:1:Channel=17\": pin \"Channel\" has no label \"17\"",
         out},
        {"batch: one name twice",
         {"run", m, "--out-dir", out, good, good},
         "semhost: --out-dir: \"" + good + "\" and \"" + good + "\" would both be written to " + out + "/in.mid",
         out},
        {"batch: standard input", {"run", m, "--out-dir", out, "-"}, "semhost: --out-dir: standard input", out},
        {"batch: module missing",
         {"run", dir + "nope.so", "--out-dir", out, good},
         "semhost: " + dir + "nope.so: cannot load",
         out},
        {"--trace with value", {"run", m, good, out, "--trace=yes"}, "semhost: run: --trace takes no value", out},
        {"unknown option", {"run", m, good, out, "--fast"}, "semhost: run: unknown option \"--fast\"", out},
        {"missing output", {"run", m, good}, "semhost: run: missing OUTPUT.mid", out},
        {"missing everything", {"run"}, "semhost: run: missing MODULE", out},
        {"extra argument", {"run", m, good, out, "more.mid"}, "semhost: run: unexpected argument \"more.mid\"", out},
        {"output directory missing",
         {"run", m, good, nowhere},
         "semhost: " + nowhere + ": its folder does not exist",
         nowhere},
        {"no command", {}, "semhost: missing command", out},
        {"only a common option", {"--quiet"}, "semhost: missing command", out},
        {"unknown option before the command", {"--loud", "info", m}, "semhost: unknown option \"--loud\"", out},
        {"--version after the command", {"info", m, "--version"}, "semhost: info: unknown option \"--version\"", out},
        {"--quiet with a value", {"info", m, "--quiet=yes"}, "semhost: info: --quiet takes no value", out},
        {"unknown command", {"play", m}, "semhost: unknown command \"play\"", out},
        {"info: module missing", {"info", dir + "nope.so"}, "semhost: " + dir + "nope.so: cannot load", out},
        {"info: unknown option", {"info", m, "--xml"}, "semhost: info: unknown option \"--xml\"", out},
        {"info: missing module", {"info"}, "semhost: info: missing MODULE", out},
        {"info: refusing module", {"info", MISFIT_REFUSING_PATH}, "semhost: ", out},
        {"info: extra argument", {"info", m, m}, "semhost: info: unexpected argument", out},
        {"info: --json with value", {"info", m, "--json=yes"}, "semhost: info: --json takes no value", out},
        {"validate: missing module", {"validate"}, "semhost: validate: missing MODULE", out},
        {"validate: unknown option", {"validate", m, "--fast"}, "semhost: validate: unknown option \"--fast\"", out},
        {"validate: --seed without value", {"validate", m, "--seed"}, "semhost: validate: --seed needs a value", out},
        {"validate: bad --seed", {"validate", m, "--seed=x"}, "semhost: --seed needs a number", out},
        {"validate: bad --timeout", {"validate", m, "--timeout", "0"}, "semhost: --timeout needs a number", out},
        {"validate: module missing", {"validate", dir + "nope.so"}, "semhost: " + dir + "nope.so: cannot load", out},
        {"validate: unknown check", {"validate", m, "--check", "x"}, "semhost: validate: no check named \"x\"", out},
    };
    for (const Case& c : cases) {
        for (const bool existedBefore : {false, true}) {
            // A file cannot be there before in a directory that is not.
            if (existedBefore && c.output == nowhere) continue;
            // Clears the path before the run, so that a file found afterwards can only come from
            // it.
            std::remove(c.output.c_str());
            if (existedBefore) writeBytes(c.output, {'k', 'e', 'e', 'p'});
            const Outcome result = semhost(c.arguments);
            const std::string where = std::string(c.name) + (existedBefore ? " (output existed)" : "");
            EXPECT_EQ(result.status, 2) << where;
            EXPECT_EQ(result.err.find(c.message), 0u) << where << ": " << result.err;
            // Exactly one newline: neither a second message nor an unfinished line gets through.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << where << ": " << result.err;
            EXPECT_EQ(result.out, "") << where;
            if (existedBefore)
                EXPECT_EQ(process::readFile(c.output), "keep") << where;
            else
                EXPECT_FALSE(exists(c.output)) << where;
            // Catches what the check on the output alone would not see, such as a temporary file
            // left beside it.
            EXPECT_EQ(strayFiles({good, truncated, garbage, empty, notLibrary, manyChunks, stoppedClock, c.output}),
                      std::vector<std::string>())
                << where;
            // The next case, or the second pass, must not find the planted file.
            std::remove(c.output.c_str());
        }
    }
}

// The module used here sends a message on a pin that is not an output. That message is dropped and
// told on stderr, while the status stays 0 and the song is still written.
TEST_F(SemhostCli, WarningsDoNotFailARun) {
    const std::string in = input(song({track({noteOn(0, 0, 60)})}));
    const Outcome result = semhost({"run", MISFIT_MODULE_PATH, in, dir + "out.mid"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(
        result.err.find(
            "semhost: warning: the module sent 1 message(s) on pin 0 \"MIDI In\", which is no MIDI output; left out\n"),
        std::string::npos)
        << result.err;
    EXPECT_TRUE(exists(dir + "out.mid"));
}

namespace {

// Raw files, for what smf::write would never produce.
using Bytes = std::vector<uint8_t>;

// The left side is taken by value and appended to, so a chain of parts can be joined in one
// expression without changing the constants it is made from.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// MIDI files store chunk lengths with the high byte first, while RIFF stores its sizes with the
// low byte first, hence the two helpers. For 21 they give 00 00 00 15 and 15 00 00 00.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes text(const std::string& id) { return Bytes(id.begin(), id.end()); }
// The id must have four characters. The length is taken from the body, so a chunk made here is
// never cut short; irregular files come from what is put in the body or around the chunk.
Bytes chunk(const char* id, const Bytes& body) { return text(id) + be32(uint32_t(body.size())) + body; }
// Gives 14 bytes, with 01 E0, or 480, ticks per quarter note. Only the low byte of the track count
// is written, so tracks must stay below 256. The count is not checked against the chunks that
// follow, which lets a test make them disagree.
Bytes header(int format, int tracks) { return chunk("MThd", {0, uint8_t(format), 0, uint8_t(tracks), 0x01, 0xE0}); }

// These constants must stay in this order: oneTrack is computed from the other two when the
// program starts, and they have to be filled by then.
const Bytes endOfTrack = {0x00, 0xFF, 0x2F, 0x00};
// A note, then a text event (at 26 in a file's first track).
const Bytes noteAndMeta = {0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x01, 0x01, 'x'};
const Bytes oneTrack = chunk("MTrk", noteAndMeta + endOfTrack);  // 8 + 13 bytes

}  // namespace

// What common readers forgive is read with one warning naming the offset
// (none with --quiet, and the --json summary lists it); --strict refuses
// each with one line naming the offset, and leaves no file.
TEST_F(SemhostCli, IrregularFilesPlayWithAWarningAndStrictlyNot) {
    const Bytes format0 = header(0, 1) + oneTrack;
    struct Case {
        const char* name;
        Bytes file;
        std::string warning;  // after "semhost: warning: "
        std::size_t tracks;
    };
    // The offsets follow from the parts: 14 bytes of header and 8 of chunk head put the note at
    // byte 22, the text event at 26 and the end of track at 31, and whatever comes after oneTrack
    // at 35. In the first case the time is at 31 and the note without a status byte at 32. The
    // RIFF size counts 12 bytes besides the song, for "RMID", "data" and the inner size; with the
    // first 8 bytes the song starts at 20.
    const Case cases[] = {
        {"running status after a meta event",
         header(0, 1) + chunk("MTrk", noteAndMeta + Bytes{0x00, 0x3E, 0x64} + endOfTrack),
         "byte 32: running status carried across a sysex or meta event", 1},
        {"no End of Track", header(0, 1) + chunk("MTrk", noteAndMeta),
         "byte 31: track 0: no end of track; the track ends at its last event", 1},
        {"a zero-length track", header(1, 2) + oneTrack + chunk("MTrk", {}),
         "byte 35: track 1: empty track chunk read as an empty track", 2},
        {"padding after the last chunk", format0 + Bytes{0, 0, 0},
         "byte 35: 3 bytes after the last chunk ignored (too short for a chunk)", 1},
        {"events after End of Track",
         header(0, 1) + chunk("MTrk", noteAndMeta + endOfTrack + Bytes{0x00, 0x80, 0x3C, 0x40}),
         "byte 35: track 0: events after end of track kept; the track ends after them", 1},
        {"more tracks than the header counts", header(1, 1) + oneTrack + oneTrack,
         "byte 35: 1 track chunk beyond the header's count of 1, all read", 2},
        {"two files joined", header(0, 1) + oneTrack + header(1, 2) + oneTrack + oneTrack,
         "byte 35: a second file header; what follows is left out", 1},
        {"a RIFF RMID wrapper",
         text("RIFF") + le32(uint32_t(format0.size() + 12)) + text("RMID") + text("data") +
             le32(uint32_t(format0.size())) + format0,
         "byte 0: RIFF RMID wrapper read: the midi file inside starts at byte 20 and is written without the wrapper",
         1},
    };
    const std::string out = dir + "out.mid";
    for (const Case& c : cases) {
        writeBytes(dir + "in.mid", c.file);
        std::remove(out.c_str());
        const Outcome lenient = semhost({"run", module, dir + "in.mid", out, "--json"});
        EXPECT_EQ(lenient.status, 0) << c.name << ": " << lenient.err;
        const std::vector<std::string> warned = lines(lenient.err);
        ASSERT_EQ(warned.size(), 1u) << c.name << ": " << lenient.err;
        EXPECT_EQ(warned[0].rfind("semhost: warning: " + c.warning, 0), 0u) << c.name << ": " << warned[0];
        // The prefix "semhost: warning: " is 18 characters long, so the rest is the bare warning.
        // Looking for it between quotes shows that the summary holds the same text as one whole
        // string. This works only for warnings without characters that JSON escapes, such as a
        // double quote.
        EXPECT_NE(lenient.out.find("\"" + warned[0].substr(18) + "\""), std::string::npos) << c.name;
        const std::string written = process::readFile(out);
        // Reading the result back without a complaint shows that the irregularity was mended on
        // writing and not copied along.
        const smf::ReadResult back = smf::read(Bytes(written.begin(), written.end()));  // strictly
        ASSERT_TRUE(back.ok) << c.name << ": " << back.error;
        EXPECT_EQ(back.song.tracks.size(), c.tracks) << c.name;

        const Outcome quiet = semhost({"run", module, dir + "in.mid", out, "--quiet"});
        EXPECT_EQ(quiet.status, 0) << c.name;
        EXPECT_EQ(quiet.err, "") << c.name;

        // The two runs before have left a file here, which would hide whether the strict run wrote
        // one.
        std::remove(out.c_str());
        const Outcome strict = semhost({"run", module, dir + "in.mid", out, "--strict"});
        EXPECT_EQ(strict.status, 2) << c.name;
        EXPECT_EQ(lines(strict.err).size(), 1u) << c.name << ": " << strict.err;
        EXPECT_EQ(strict.err.rfind("semhost: " + dir + "in.mid: byte ", 0), 0u) << c.name << ": " << strict.err;
        EXPECT_FALSE(exists(out)) << c.name;
    }
}

// A chunk of a kind no reader knows is copied after the last track, where
// no reader that takes tracks one after another meets it; one that stood
// before a track is told.
TEST_F(SemhostCli, UnknownChunksAreCopiedAfterTheTracks) {
    // Each case has the same two tracks and two chunks, so one expected file serves both. Only the
    // chunk at byte 35, between the tracks, has to move and be told; LAST already follows the
    // tracks and keeps its place after XYZW.
    const Bytes extra = chunk("XYZW", {1, 2, 3}), last = chunk("LAST", {4});
    const struct {
        Bytes in;
        std::string warning;
    } cases[] = {
        {header(1, 2) + oneTrack + extra + oneTrack + last,
         "semhost: warning: byte 35: chunk \"XYZW\" before a track; written after the last track\n"},
        {header(1, 2) + oneTrack + oneTrack + extra + last, ""},
    };
    for (const auto& c : cases) {
        writeBytes(dir + "in.mid", c.in);
        const Outcome result = semhost({"run", module, dir + "in.mid", dir + "out.mid"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, c.warning);
        const Bytes expected = header(1, 2) + oneTrack + oneTrack + extra + last;
        // Compares the whole file, so the tracks must come through byte for byte and the extra
        // chunks in their old order.
        EXPECT_EQ(process::readFile(dir + "out.mid"), std::string(expected.begin(), expected.end()));
    }
}

// The trace is written while the song plays: with nobody reading it, the
// run waits on the full pipe before the song ends, so the first line comes
// while OUTPUT does not yet exist.
TEST_F(SemhostCli, TraceIsWrittenAsTheSongPlays) {
    std::vector<smf::Event> notes;
    // Sounding notes and notes with velocity 0 take turns, one per tick. The number is what makes
    // the test work: at about 45 characters a line the trace is well over a megabyte, far more
    // than a pipe holds. With a few hundred notes the run could finish before the first line is
    // read.
    for (uint32_t i = 0; i < 40000; ++i) notes.push_back(noteOn(i, 0, 60, i % 2 ? 0 : 100));
    const std::string in = input(song({track(notes)}));
    const std::string out = dir + "out.mid";
    // This goes through a shell, unlike the other tests, so the paths must be quoted by hand.
    // Stderr goes to a file so that it does not mix with the trace.
    const std::string command = shell::quoted(SEMHOST_PATH) + " run " + shell::quoted(module) + " " +
                                shell::quoted(in) + " " + shell::quoted(out) + " --trace 2>" +
                                shell::quoted(dir + "stderr");
    FILE* trace = popen(command.c_str(), "r");
    ASSERT_NE(trace, nullptr);
    char line[256];
    ASSERT_NE(std::fgets(line, sizeof line, trace), nullptr);
    EXPECT_STREQ(line, "       0  track 0    ch 1 note on C4 vel 100\n");
    // Must come before the loop below, which empties the pipe and so lets the run finish.
    EXPECT_FALSE(exists(out)) << "the song was written before its trace";
    std::size_t count = 1;
    uint32_t previous = 0;
    bool inOrder = true;
    while (std::fgets(line, sizeof line, trace)) {
        // strtoul skips the blanks that pad the tick and stops after its digits. Equal ticks are
        // in order too.
        const uint32_t tick = static_cast<uint32_t>(std::strtoul(line, nullptr, 10));
        inOrder = inOrder && tick >= previous;
        previous = tick;
        ++count;
    }
    // The loop has read to the end by now, so the program was never stopped by a closed pipe, and
    // 0 means that it exited with status 0.
    EXPECT_EQ(pclose(trace), 0);
    // One line for each note and nothing else; the count started at 1 for the line read before the
    // loop.
    EXPECT_EQ(count, notes.size());
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(exists(out));
}
