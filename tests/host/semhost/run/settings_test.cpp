// Settings files as users write them, and as they get them wrong: every
// refusal names the file and the item.
#include "host/semhost/run/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/semhost/failure.h"
#include "tests/host/support/scratch_dir.h"

using semhost::PinSetting;
using semhost::SettingsFile;
using semhost::TimedSetting;

namespace {

// Flattens a result to one line per setting, so a case can compare everything as a single string.
// Each line starts with argument, the place in the file that a setting came from. Sets are printed
// before timed changes, so the order between the two groups in the JSON does not show, while the
// order within each does.
std::string show(const SettingsFile& settings) {
    std::string text;
    for (const PinSetting& set : settings.sets) text += set.argument + " = " + set.pin + "=" + set.label + "\n";
    for (const TimedSetting& at : settings.ats)
        text += at.argument + " = " + at.time + ":" + at.pin + "=" + at.label + "\n";
    return text;
}

// The file name is only a label for the messages; nothing is opened. An accepted text returns
// "(accepted)", which matches none of the expected refusals, so the case fails.
std::string refusal(const std::string& json, const std::string& file = "s.json") {
    try {
        semhost::parseSettingsFile(json, file);
    } catch (const semhost::Failure& failure) {
        return failure.what();
    }
    return "(accepted)";
}

}  // namespace

// Labels and pins end up as text whatever the JSON held: 6 becomes "6", pin 2 becomes "2" and -12
// keeps its sign. "value" may stand in for "label". Set "b" before "a" comes out in that order, so
// members must not pass through a container that sorts its keys. A leading UTF-8 byte order mark
// is skipped.
TEST(SettingsFile, ReadsSettingsAndTimedChangesInOrder) {
    struct Case {
        const char* name;
        std::string json;
        std::string expected;  // show() of the result
    };
    const std::vector<Case> cases = {
        {"the documented shape",
         R"({"set": {"Program In": "6"}, "at": [{"time": "2:1", "pin": "Program Out", "label": "10"},
                                              {"time": "1920", "pin": "Channel", "label": "Any"}]})",
         "s.json: set[\"Program In\"] = Program In=6\n"
         "s.json: at[0] = 2:1:Program Out=10\n"
         "s.json: at[1] = 1920:Channel=Any\n"},
        {"nothing", "{}", ""},
        {"empty members", R"({"set": {}, "at": []})", ""},
        {"whole numbers as their digits",
         R"({"set": {"Program In": 6}, "at": [{"time": 1920, "pin": 2, "label": 10}]})",
         "s.json: set[\"Program In\"] = Program In=6\ns.json: at[0] = 1920:2=10\n"},
        {"a number's value, negative too",
         R"({"set": {"Transpose": -12}, "at": [{"time": 0, "pin": "Split", "value": 64}]})",
         "s.json: set[\"Transpose\"] = Transpose=-12\ns.json: at[0] = 0:Split=64\n"},
        {"the file's order, not sorted",
         R"({"at": [{"label": "1", "pin": "Z", "time": "12.5s"}], "set": {"b": "1", "a": "2"}})",
         "s.json: set[\"b\"] = b=1\ns.json: set[\"a\"] = a=2\ns.json: at[0] = 12.5s:Z=1\n"},
        {"text beyond ASCII", "\xEF\xBB\xBF{\"set\": {\"Programm \xC3\xA4\": \"\xE2\x80\x93\"}}",
         "s.json: set[\"Programm \xC3\xA4\"] = Programm \xC3\xA4=\xE2\x80\x93\n"},
    };
    for (const Case& c : cases) {
        // Caught for each case, so an unexpected refusal is reported under the case's name and the
        // remaining cases still run.
        try {
            EXPECT_EQ(show(semhost::parseSettingsFile(c.json, "s.json")), c.expected) << c.name;
        } catch (const semhost::Failure& failure) {
            ADD_FAILURE() << c.name << ": " << failure.what();
        }
    }
}

TEST(SettingsFile, RefusalsNameTheFileAndTheItem) {
    struct Case {
        std::string json;
        // The three dots count only at the very end. The first case has them in the middle of its
        // text and is compared whole.
        std::string message;  // the whole message, or its start when it ends in "..."
    };
    // Lines and columns count from 1. A lone "{" fails at column 2, just past its end, and the
    // byte 0xFF, which is not valid UTF-8, is the tenth of its text. Texts holding a NUL are built
    // with an explicit length, since a plain literal would be cut off at that byte; the first has
    // 25 bytes before it, hence column 26. Items of "at" count from 0, so at[1] is the second.
    const std::vector<Case> cases = {
        {"[]",
         "s.json: expected an object, {\"set\": {\"PIN\": \"LABEL\", ...}, \"at\": [{\"time\": ..., \"pin\": "
         "..., \"label\": ...}]}, found array"},
        {"{", "s.json: line 1, column 2: syntax error..."},
        {"{\"set\": {}}\n,", "s.json: line 2, column 1: syntax error..."},
        {"", "s.json: line 1, column 1: syntax error..."},
        {"{\"set\": \"\xFF\"}", "s.json: line 1, column 10: syntax error..."},
        {R"({"sets": {}})", "s.json: unknown member \"sets\" (expected \"set\" and \"at\")"},
        {R"({"set": []})", "s.json: set: expected an object of \"PIN\": \"LABEL\", found array"},
        {R"({"set": {"Program In": true}})",
         "s.json: set[\"Program In\"]: expected a string or a whole number, found boolean"},
        {R"({"set": {"Program In": 6.5}})",
         "s.json: set[\"Program In\"]: expected a string or a whole number, found the number 6.5"},
        {R"({"at": {}})", "s.json: at: expected an array of {\"time\", \"pin\", \"label\"}, found object"},
        {R"({"at": [{"time": "1", "pin": "a", "label": "b"}, 5]})",
         "s.json: at[1]: expected an object with \"time\", \"pin\" and \"label\", found number"},
        {R"({"at": [{"time": "1", "pin": "a", "label": "b"}, {"time": null, "pin": "a", "label": "b"}]})",
         "s.json: at[1].time: expected a string or a whole number, found null"},
        {R"({"at": [{"time": "1", "pin": ["a"], "label": "b"}]})",
         "s.json: at[0].pin: expected a string or a whole number, found array"},
        {R"({"at": [{"time": "1", "pin": "a", "label": {}}]})",
         "s.json: at[0].label: expected a string or a whole number, found object"},
        {R"({"at": [{"pin": "a", "label": "b"}]})", "s.json: at[0]: missing \"time\""},
        {R"({"at": [{"time": "1", "label": "b"}]})", "s.json: at[0]: missing \"pin\""},
        {R"({"at": [{"time": "1", "pin": "a"}]})", "s.json: at[0]: missing \"label\" (or \"value\")"},
        {R"({"at": [{"time": "1", "pin": "a", "lable": "b"}]})",
         "s.json: at[0]: unknown member \"lable\" (expected \"time\", \"pin\" and \"label\" or \"value\")"},
        {R"({"at": [{"time": "1", "pin": "a", "label": "b", "value": 2}]})",
         "s.json: at[0]: both \"label\" and \"value\"; give one"},
        // Read strictly: numbers beyond a double, bytes after the document, keys given twice.
        {R"({"at": [{"time": 1, "pin": "a", "label": "b"}, {"pin": "a", "time": 1e400, "label": "b"}]})",
         "s.json: at[1].time: the number '1e400' is out of range"},
        {R"({"set": {"Channel": -1e999}})", "s.json: set[\"Channel\"]: the number '-1e999' is out of range"},
        {R"({"at": [1e400]})", "s.json: at[0]: the number '1e400' is out of range"},
        {std::string("{\"set\": {\"Channel\": \"2\"}}\0garbage", 33),
         "s.json: line 1, column 26: a NUL byte, which no JSON text holds"},
        {std::string("{\"set\"\0: {}}", 13), "s.json: line 1, column 7: a NUL byte, which no JSON text holds"},
        {"{\"set\": {}}\n\n  {}", "s.json: line 3, column 3: syntax error..."},
        {R"({"set": {"Channel": "2", "Channel": "3"}})", "s.json: set[\"Channel\"]: given twice"},
        {R"({"set": {}, "at": [], "set": {}})", "s.json: set: given twice"},
        {R"({"at": [{"time": "1", "pin": "a", "label": "b"}, {"time": "1", "pin": "a", "time": "2", "label": "b"}]})",
         "s.json: at[1].time: given twice"},
    };
    for (const Case& c : cases) {
        const std::string message = refusal(c.json);
        // The size test comes first because size() - 3 would wrap around for a shorter message and
        // make compare throw.
        const bool prefix = c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0;
        // Only the text before the dots is compared: "syntax error" and its position have to
        // match, while the detail that follows is left open.
        if (prefix)
            EXPECT_EQ(message.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3)) << c.json;
        else
            EXPECT_EQ(message, c.message) << c.json;
    }
}

// Unlike the tests above, this one goes through the disk, so it also covers opening a file by name
// and what is said when that fails.
TEST(SettingsFile, ReadsAFileByItsName) {
    const scratch::Dir dir("settings");
    // A name beyond any ANSI code page: on Windows it has to go through the wide calls.
    const std::string file = dir / "\xE8\xA8\xAD\xE5\xAE\x9A.json";  // 設定.json
    scratch::writeBytes(file, scratch::bytesOf(R"({"at": [{"time": "2:1", "pin": "Channel", "label": "Any"}]})"));
    const SettingsFile settings = semhost::readSettingsFile(file);
    // ASSERT, because ats[0] is read next.
    ASSERT_EQ(settings.ats.size(), 1u);
    // The path as passed in, not a shortened name, leads each place.
    EXPECT_EQ(settings.ats[0].argument, file + ": at[0]");
    // timeWhere goes one level deeper than argument, to the time member itself, so that a
    // complaint about the time can point at it.
    EXPECT_EQ(settings.ats[0].timeWhere, file + ": at[0].time");
    EXPECT_EQ(settings.ats[0].time, "2:1");

    const std::string missing = dir / "missing.json";
    // Calls the reader in place and keeps its refusal. If the missing file were read after all,
    // "(read)" would come back and fail the check for the path below.
    const std::string message = [&] {
        try {
            semhost::readSettingsFile(missing);
        } catch (const semhost::Failure& failure) {
            // Made a std::string so that both returns have the same type, which the lambda's
            // deduced return type requires.
            return std::string(failure.what());
        }
        return std::string("(read)");
    }();
    EXPECT_EQ(message.find(missing + ": "), 0u) << message;
    // Longer than the path plus ": ", so some reason has to follow; its wording is not fixed here.
    EXPECT_GT(message.size(), missing.size() + 2) << message;
}
