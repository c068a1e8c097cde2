// semhost.exe started the way Windows starts a program, its wide command
// line carrying names that no ANSI code page holds: the files are found,
// written and named in messages as given, and the system's errors come out
// in words.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/midi/midi_file.h"
#include "host/text/windows_text.h"
#include "tests/host/support/process.h"
#include "tests/host/support/scratch_dir.h"
#include "tests/host/support/songs.h"

using namespace songs;
using scratch::readBytes;
using scratch::writeBytes;
using semhost::widePath;

namespace {

// The name of a file beside this program, in UTF-8.
std::string besideThisProgram(const std::string& name) {
    // With a null module, GetModuleFileNameW gives the path of the running test program, and
    // length counts its characters without the terminator. The wide form lets a folder name
    // outside the ANSI code page survive.
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring program(path, length);
    // The cut falls just after the last separator, so the directory keeps its trailing slash and
    // name can be appended as it is. With no separator at all, npos + 1 wraps to 0 and the
    // directory part is empty.
    return scratch::utf8(std::filesystem::path(program.substr(0, program.find_last_of(L"\\/") + 1))) + name;
}

using process::Outcome;

// Gives every test a folder with a Japanese name that holds a copy of the module and one small
// song. The paths below folder are built from it, so they must stay declared after it: C++
// initialises members in declaration order. control is a directory apart from dir, so what is put
// there cannot appear in the listing of dir that the first test compares.
class UnicodePaths : public ::testing::Test {
protected:
    scratch::Dir dir{"unicode"};
    scratch::Dir control{"unicode-control"};
    // 日本語 フォルダ
    std::string folder = dir / "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80";
    std::string module =
        folder + "\\\xE3\x83\xA2\xE3\x82\xB8\xE3\x83\xA5\xE3\x83\xBC\xE3\x83\xAB.sem";  // モジュール.sem
    std::string in = folder + "\\\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.mid";             // 日本語.mid
    std::string out = folder + "\\\xE5\x87\xBA\xE5\x8A\x9B.mid";                        // 出力.mid

    // The program started; a test may start a copy of it named in any script.
    std::string semhostExe = besideThisProgram("semhost.exe");

    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(widePath(folder).c_str(), nullptr));
        // TRUE makes CopyFileW fail if the target exists, so the test stops here instead of
        // running on a leftover module.
        ASSERT_TRUE(CopyFileW(widePath(TAVREL_MODULE_PATH).c_str(), widePath(module).c_str(), TRUE));
        writeBytes(in, smf::write(song({track({program(0, 3, 5), noteOn(0, 3, 60)})})));
    }

    // semhost.exe with the arguments on one wide command line.
    Outcome semhost(const std::vector<std::string>& arguments, const std::string& stdinFile = "NUL",
                    const std::string& directory = "") {
        // The program is whatever semhostExe names at the time of the call, so a test can switch
        // programs by assigning to it. The check for an end is an EXPECT because gtest's fatal
        // assertions need a function that returns void.
        process::Options options = process::Options::input(stdinFile);
        options.directory = directory;
        const Outcome run = process::run(semhostExe, arguments, control / "", options);
        EXPECT_TRUE(run.finished) << "semhost.exe did not end";
        return run;
    }
};

// Appends the settings after the arguments given, as pairs of --set and a value. The settings
// count programs from 1 and the events from 0: program 5 in the song matches Program In=6 and
// comes out as 9, which is Program Out=10.
std::vector<std::string> withSettings(std::vector<std::string> arguments) {
    for (const char* setting : {"Channel=Any", "Program In=6", "Program Out=10"}) {
        arguments.push_back("--set");
        arguments.push_back(setting);
    }
    return arguments;
}

}  // namespace

TEST_F(UnicodePaths, RunReadsAndWritesFilesNamedInAnyScript) {
    const Outcome info = semhost({"info", module});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.find("Module:       Tavrel\n"), 0u);

    const Outcome run = semhost(withSettings({"run", module, in, out}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const smf::ReadResult back = smf::read(readBytes(out));
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(back.song.tracks.size(), 1u);
    EXPECT_EQ(show(back.song.tracks[0]), show(track({program(0, 3, 9), noteOn(0, 3, 60)})));

    // Replaced again, named from the folder and with forward slashes.
    std::string forward = out;
    for (char& c : forward)
        if (c == '\\') c = '/';
    // The first pair gives a bare file name and starts the program in the folder; the second gives
    // the full path with forward slashes. Both must reach the file that out names.
    for (const auto& [output, directory] :
         {std::pair<std::string, std::string>{"\xE5\x87\xBA\xE5\x8A\x9B.mid", folder}, {forward, ""}}) {
        // The old content is no MIDI file, so a run that leaves it in place cannot pass the
        // comparison below; at(0) then throws on the empty track list instead of reading past it.
        writeBytes(out, {'o', 'l', 'd'});
        const Outcome again = semhost(withSettings({"run", module, in, output}), "NUL", directory);
        ASSERT_EQ(again.status, 0) << output << ": " << again.err;
        EXPECT_EQ(show(smf::read(readBytes(out)).song.tracks.at(0)), show(back.song.tracks[0])) << output;
    }

    // "-" both ways, in binary: a text-mode stream would turn 0x0A into two bytes.
    const Outcome piped = semhost(withSettings({"run", module, "-", "-"}), in);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.outBytes(), readBytes(out));

    // A device is written, not replaced.
    const Outcome toNul = semhost(withSettings({"run", module, in, "NUL"}));
    EXPECT_EQ(toNul.status, 0) << toNul.err;
    EXPECT_EQ(dir.names(), std::set<std::string>{scratch::utf8(scratch::utf8(folder).filename())});
}

TEST_F(UnicodePaths, MessagesNameTheFilesAsGiven) {
    const std::string missing =
        folder + "\\\xE5\xAD\x98\xE5\x9C\xA8\xE3\x81\x97\xE3\x81\xAA\xE3\x81\x84.mid";  // 存在しない.mid
    const std::string linuxModule =
        folder + "\\\xE3\x83\xA9\xE3\x82\xA4\xE3\x83\x96\xE3\x83\xA9\xE3\x83\xAA.so";  // ライブラリ.so
    // The file begins with the ELF magic and is nearly all zeros after it, so no real library is
    // needed to get the message about a Linux shared object.
    std::vector<uint8_t> elf(256, 0);
    elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F', elf[4] = 2, elf[5] = 1, elf[6] = 1, elf[16] = 3,
    elf[18] = 62;
    writeBytes(linuxModule, elf);
    writeBytes(out, {'k', 'e', 'e', 'p'});
    SetFileAttributesW(widePath(out).c_str(), FILE_ATTRIBUTE_READONLY);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;  // its start; the system's words follow where it ends in ": "
    };
    const std::vector<Case> cases = {
        {"missing input", {"run", module, missing, dir / "new.mid"}, "semhost: " + missing + ": "},
        {"a directory as input", {"run", module, folder, dir / "new.mid"}, "semhost: " + folder + ": Is a directory\n"},
        {"a read-only output", {"run", module, in, out}, "semhost: " + out + ": is read-only; not overwritten\n"},
        {"a Linux module",
         {"info", linuxModule},
         "semhost: " + linuxModule +
             ": cannot load the module library: it is a Linux shared object; load it with the native semhost\n"},
        {"a missing module", {"info", missing}, "semhost: " + missing + ": cannot load the module library: "},
    };
    for (const Case& c : cases) {
        const Outcome result = semhost(c.arguments);
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_EQ(result.err.substr(0, c.message.size()), c.message) << c.name;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name << ": " << result.err;
        // These are the cases whose expected text stops before the system's own words. What
        // follows must be longer than 5 characters and may not contain "error ", so a bare number
        // or an "error 2" in place of a description fails.
        if (c.message.back() == ' ') {
            const std::string words = result.err.substr(c.message.size());
            EXPECT_GT(words.size(), 5u) << c.name;
            EXPECT_EQ(words.find("error "), std::string::npos) << c.name << ": " << words;
        }
    }
    EXPECT_EQ(readBytes(out), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    // DeleteFileW refuses a read-only file, so the attribute is cleared before the fixture ends.
    SetFileAttributesW(widePath(out).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(UnicodePaths, BatchesWriteEachSongUnderItsOwnName) {
    const std::string second = folder + "\\\xE6\x9B\xB2.mid";                       // 曲.mid
    const std::string outDir = folder + "\\\xE5\x87\xBA\xE5\x8A\x9B \xE5\x85\x88";  // 出力 先
    // The second song differs in channel and note, so two outputs written under each other's names
    // would be noticed.
    writeBytes(second, smf::write(song({track({program(0, 9, 5), noteOn(0, 9, 40)})})));
    const Outcome batch = semhost(withSettings({"run", module, "--out-dir", outDir, in, second, "-j", "2"}));
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(batch.err, "played 2 of 2 files into " + outDir + "\n");
    EXPECT_EQ(show(smf::read(readBytes(outDir + "\\\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.mid")).song.tracks.at(0)),
              show(track({program(0, 3, 9), noteOn(0, 3, 60)})));
    EXPECT_EQ(show(smf::read(readBytes(outDir + "\\\xE6\x9B\xB2.mid")).song.tracks.at(0)),
              show(track({program(0, 9, 9), noteOn(0, 9, 40)})));

    const Outcome version = semhost({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.find("semhost "), 0u);
}

// validate starts its checks' processes again by name: semhost.exe's own and
// the module's are passed on whole, in any script.
TEST_F(UnicodePaths, ValidateChecksAModuleNamedInAnyScript) {
    const std::string copy = folder + "\\\xE6\xA4\x9C\xE6\x9F\xBB.exe";  // 検査.exe
    ASSERT_TRUE(CopyFileW(widePath(semhostExe).c_str(), widePath(copy).c_str(), TRUE));
    const std::string report = folder + "\\\xE5\xA0\xB1\xE5\x91\x8A.xml";  // 報告.xml
    // The braced list holds copies of both names, so assigning to semhostExe inside the loop does
    // not change what is still to come. The second round runs the same checks from a program whose
    // own name is Japanese.
    for (const std::string& started : {semhostExe, copy}) {
        semhostExe = started;
        const Outcome validate = semhost({"validate", module, "--seed", "3", "--timeout", "30", "--junit", report,
                                          "--only", "library loads", "binding record", "library reloads"});
        EXPECT_EQ(validate.status, 0) << validate.err;
        // A check slower than a second says how long it took, as it may on a
        // loaded machine.
        const std::string took = "( \\(took [0-9]+\\.[0-9] s\\))?\n";
        // regex_match needs the whole output to fit, so an extra, missing or reordered line fails.
        // took ends each PASS line with its newline, with or without the time before it.
        EXPECT_TRUE(std::regex_match(validate.out,
                                     std::regex("seed 3\nPASS  library loads" + took + "PASS  binding record" + took +
                                                "PASS  library reloads" + took + "3 passed, 0 failed, 0 skipped\n")))
            << validate.out;
        const std::vector<uint8_t> xml = readBytes(report);
        EXPECT_NE(std::string(xml.begin(), xml.end()).find("<property name=\"module\" value=\"" + module + "\"/>"),
                  std::string::npos);
    }
}
