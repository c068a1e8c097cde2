// The semhost binary writing OUTPUT and reading INPUT where users keep them:
// behind symbolic links, as FIFOs, as "-", with their own modes and owners,
// and on a disk that fills up half way. Every output is compared with the
// same run written to a plain new file. What OUTPUT refuses by its name
// (read-only, the module by another name) is output_file_test.cpp's, in
// this process on both platforms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/midi/midi_file.h"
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

using process::Outcome;

struct Stat {
    bool exists = false;
    struct stat status {};
};

Stat lstatOf(const std::string& path) {
    Stat result;
    result.exists = lstat(path.c_str(), &result.status) == 0;
    return result;
}

class FilesCli : public ::testing::Test {
protected:
    scratch::Dir dir{"files-cli"};
    scratch::Dir control{"files-cli-control"};  // the redirections, apart from the files under test
    std::string module = TAVREL_MODULE_PATH;
    std::string in = dir / "in.mid";
    std::vector<uint8_t> inBytes, expected;

    void SetUp() override {
        const smf::Song input = song({
            track({meta(0, 0x03, "Conductor")}, 1920),
            track({program(0, 3, 5), noteOn(0, 3, 60), program(480, 9, 5)}),
        });
        inBytes = smf::write(input);
        writeBytes(in, inBytes);
        const Outcome reference = semhost({"run", module, in, control / "reference.mid"});
        ASSERT_EQ(reference.status, 0) << reference.err;
        expected = readBytes(control / "reference.mid");
        ASSERT_NE(expected, inBytes) << "the settings must change the song";
        ASSERT_TRUE(smf::read(expected).ok);
    }

    // semhost with arguments and the settings that make Program In 6 come
    // out as 10, started as options say (umask, limits, standard input).
    Outcome semhost(std::vector<std::string> arguments, const process::Options& options = {}) {
        if (arguments.size() > 1 && arguments[0] == "run")
            for (const char* setting : {"Channel=Any", "Program In=6", "Program Out=10"}) {
                arguments.push_back("--set");
                arguments.push_back(setting);
            }
        return process::run(SEMHOST_PATH, arguments, control / "", options);
    }

    Outcome runTo(const std::string& output) { return semhost({"run", module, in, output}); }
};

}  // namespace

TEST_F(FilesCli, SymbolicLinksAreFollowedAndStayLinks) {
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    const std::string target = dir / "real/target.mid";
    writeBytes(target, bytesOf("old"));
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);
    struct Link {
        const char* name;
        std::string link, pointsTo, writes;
    };
    const std::vector<Link> links = {
        {"relative", dir / "out.mid", "real/target.mid", target},
        {"absolute", dir / "absolute.mid", target, target},
        {"a link to a link", dir / "chain.mid", "out.mid", target},
        {"dangling: its target is created", dir / "dangling.mid", "real/new.mid", dir / "real/new.mid"},
    };
    for (const Link& link : links) ASSERT_EQ(symlink(link.pointsTo.c_str(), link.link.c_str()), 0) << link.name;
    for (const Link& link : links) {
        if (link.writes == target) {
            writeBytes(target, bytesOf("old"));
            chmod(target.c_str(), 0604);
        }
        const Outcome result = runTo(link.link);
        ASSERT_EQ(result.status, 0) << link.name << ": " << result.err;
        EXPECT_EQ(result.err, "") << link.name;
        EXPECT_EQ(readBytes(link.writes), expected) << link.name;
        EXPECT_TRUE(S_ISLNK(lstatOf(link.link).status.st_mode)) << link.name;
        std::vector<char> buffer(4096);
        const ssize_t length = readlink(link.link.c_str(), buffer.data(), buffer.size());
        EXPECT_EQ(std::string(buffer.data(), length > 0 ? static_cast<std::size_t>(length) : 0), link.pointsTo)
            << link.name;
        if (link.writes == target) {
            EXPECT_EQ(lstatOf(target).status.st_mode & 07777, 0604u) << link.name;
        }
    }
    EXPECT_EQ(dir.names(),
              (std::set<std::string>{"in.mid", "real", "out.mid", "absolute.mid", "chain.mid", "dangling.mid"}));
    EXPECT_EQ(scratch::namesIn(dir / "real"), (std::set<std::string>{"target.mid", "new.mid"}));
}

TEST_F(FilesCli, ModeAndOwnerAreKept) {
    const std::string out = dir / "out.mid";
    for (const mode_t mode : {0600u, 0640u, 0664u, 0751u}) {
        writeBytes(out, bytesOf("old"));
        ASSERT_EQ(chmod(out.c_str(), mode), 0);
        const Outcome result = runTo(out);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(readBytes(out), expected);
        EXPECT_EQ(lstatOf(out).status.st_mode & 07777, mode) << std::oct << mode;
    }
    // A new file gets what the umask leaves of 0666, as any new file does.
    std::remove(out.c_str());
    process::Options umask027;
    umask027.umask = 027;
    const Outcome fresh = semhost({"run", module, in, out}, umask027);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(lstatOf(out).status.st_mode & 07777, 0640u);

    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
    writeBytes(out, bytesOf("old"));
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    const Outcome result = runTo(out);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readBytes(out), expected);
    EXPECT_EQ(lstatOf(out).status.st_uid, 65534u);
    EXPECT_EQ(lstatOf(out).status.st_gid, 65534u);
}

TEST_F(FilesCli, FifosAreWrittenAndReadDirectly) {
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Should the FIFO be replaced, nobody writes to it; a write end opened
    // here frees the reader rather than hang the test.
    signal(SIGPIPE, SIG_IGN);
    auto unblock = [&](int mode) {
        const int end = open(fifo.c_str(), mode | O_NONBLOCK);
        if (end >= 0) close(end);
    };
    std::vector<uint8_t> received;
    std::thread reader([&] { received = readBytes(fifo); });
    const Outcome written = runTo(fifo);
    unblock(O_WRONLY);
    reader.join();
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).status.st_mode));

    std::thread writer([&] { writeBytes(fifo, inBytes); });
    const Outcome read = semhost({"run", module, fifo, dir / "out.mid"});
    unblock(O_RDONLY);
    writer.join();
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(readBytes(dir / "out.mid"), expected);
    EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).status.st_mode));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"in.mid", "pipe", "out.mid"}));
}

TEST_F(FilesCli, DashIsStandardInputAndOutput) {
    const Outcome toStdout = semhost({"run", module, in, "-"});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.outBytes(), expected);

    const Outcome fromStdin = semhost({"run", module, "-", dir / "out.mid"}, process::Options::input(in));
    ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
    EXPECT_EQ(readBytes(dir / "out.mid"), expected);

    const Outcome both = semhost({"run", module, "-", "-"}, process::Options::input(in));
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.outBytes(), expected);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"in.mid", "out.mid"})) << "no file named -";
}

TEST_F(FilesCli, InputMayBeOutput) {
    const std::string same = dir / "same.mid";
    writeBytes(same, inBytes);
    const Outcome result = semhost({"run", module, same, same});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readBytes(same), expected);
}

// The file size limit stands in for a disk that fills up half way (with
// SIGXFSZ ignored, a failed write) and for a kill in the middle of the write
// (without, the signal ends semhost there): either way the old files keep
// their content, no new one appears and nothing is left beside them, or
// at most a named temporary file that the next run removes.
TEST_F(FilesCli, AFullDiskOrAKillDuringTheWriteLosesNothing) {
    std::vector<smf::Event> notes;
    for (uint32_t i = 0; i < 8000; ++i) notes.push_back(noteOn(i, 3, 60 + i % 12));
    writeBytes(in, smf::write(song({track(notes)})));
    const std::string plain = dir / "plain.mid", first = dir / "first.mid", second = dir / "second.mid";
    writeBytes(plain, bytesOf("old plain"));
    writeBytes(first, bytesOf("old linked"));
    ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
    const std::set<std::string> names = {"in.mid", "plain.mid", "first.mid", "second.mid"};
    for (const bool killed : {false, true}) {
        // 4 or 8 KiB, far short of the song.
        process::Options limited;
        limited.fileSizeLimit = 8192;
        limited.ignoreFileSizeSignal = !killed;
        for (const std::string& out : {plain, second, dir / "new.mid"}) {
            const Outcome result = semhost({"run", module, in, out}, limited);
            const std::string where = out + (killed ? ", killed" : ", full");
            if (killed) {
                EXPECT_NE(result.status, 0) << where;
            } else {
                EXPECT_EQ(result.status, 2) << where;
                EXPECT_EQ(result.err.find("semhost: " + out + ": cannot write: File too large"), 0u) << result.err;
                EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            }
        }
        EXPECT_EQ(textOf(readBytes(plain)), "old plain");
        EXPECT_EQ(textOf(readBytes(first)), "old linked");
        EXPECT_EQ(textOf(readBytes(second)), "old linked");
        EXPECT_EQ(lstatOf(first).status.st_nlink, 2u);
        std::set<std::string> left = dir.names();
        for (const std::string& name : names) left.erase(name);
        for (const std::string& name : left) EXPECT_EQ(name.find(".semhost-"), 0u) << name;
        if (!killed) {
            EXPECT_EQ(left, std::set<std::string>()) << "an error removes its own";
        }
    }
    const Outcome later = runTo(dir / "later.mid");
    ASSERT_EQ(later.status, 0) << later.err;
    std::set<std::string> all = names;
    all.insert("later.mid");
    EXPECT_EQ(dir.names(), all);
}

// A named temporary file that a killed run left: removed by a later run
// into the directory once its process is gone, and only then; files of
// other names stay.
TEST_F(FilesCli, LaterRunsRemoveTheStaleTemporaryFilesOfRunsThatAreGone) {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string stale = ".semhost-" + std::to_string(gone) + "-0.tmp";
    const std::string running = ".semhost-" + std::to_string(getpid()) + "-3.tmp";
    for (const std::string& name : {stale, running, std::string(".semhost-x-1.tmp"), std::string(".semhost-1.tmp"),
                                    std::string(".semhost-") + std::to_string(gone) + "-0.old"})
        writeBytes(dir / name, bytesOf("left"));
    const Outcome result = runTo(dir / "out.mid");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(dir.names(), (std::set<std::string>{"in.mid", "out.mid", running, ".semhost-x-1.tmp", ".semhost-1.tmp",
                                                  ".semhost-" + std::to_string(gone) + "-0.old"}));
}

// A reader that goes away before the song or a report is written whole:
// one line and status 2, not a silent end by SIGPIPE, and OUTPUT left as it
// was, as with any error.
TEST_F(FilesCli, AReaderThatGoesAwayIsOneLineAndStatusTwo) {
    std::vector<smf::Event> notes;
    for (uint32_t i = 0; i < 40000; ++i) notes.push_back(noteOn(i, 3, 60 + i % 12));
    writeBytes(in, smf::write(song({track(notes)})));  // far beyond a pipe's buffer
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string command;  // its standard output is read one byte, then closed
        std::string line;
    };
    const std::string run = shell::quoted(SEMHOST_PATH) + " run " + shell::quoted(module) + " " + shell::quoted(in);
    const std::string closedPipe =
        "/usr/bin/python3 -c 'import os, subprocess, sys; r, w = os.pipe(); os.close(r); "
        "sys.exit(subprocess.call(sys.argv[1:], stdout=w))' ";
    const std::vector<Case> cases = {
        {"the song on standard output", run + " -", "semhost: standard output: cannot write: Broken pipe\n"},
        {"the trace", run + " " + shell::quoted(dir / "out.mid") + " --trace",
         "semhost: standard output: cannot write: Broken pipe\n"},
        {"a FIFO", "(head -c 1 " + shell::quoted(fifo) + " >/dev/null &) ; " + run + " " + shell::quoted(fifo),
         "semhost: " + fifo + ": cannot write: Broken pipe\n"},
        // Its reader gone before semhost starts, so that the few bytes cannot
        // slip into the pipe's buffer first.
        {"the summary", closedPipe + run + " " + shell::quoted(dir / "out.mid") + " --json",
         "semhost: standard output: cannot write: Broken pipe\n"},
        {"the trace and the summary", closedPipe + run + " " + shell::quoted(dir / "out.mid") + " --json --trace",
         "semhost: standard output: cannot write: Broken pipe\n"},
    };
    for (const Case& c : cases) {
        writeBytes(dir / "out.mid", bytesOf("keep"));
        const std::string status = control / "status", err = control / "stderr";
        const std::string command = "{ " + c.command + " 2>" + shell::quoted(err) + "; echo $? >" +
                                    shell::quoted(status) + "; } | head -c 1 >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << c.name;
        EXPECT_EQ(textOf(readBytes(status)), "2\n") << c.name;
        EXPECT_EQ(textOf(readBytes(err)), c.line) << c.name;
        EXPECT_EQ(textOf(readBytes(dir / "out.mid")), "keep") << c.name;
    }
}

// A gigabyte that is malformed at byte 23 costs what reading 23 bytes does,
// not a gigabyte of memory (sparse, so the disk does not pay either).
TEST_F(FilesCli, AnErrorEarlyInAHugeFileCostsWhatWasRead) {
    const std::string huge = dir / "huge.mid";
    const std::string start("MThd\0\0\0\6\0\0\0\1\1\xE0MTrk\x3F\xFF\xFF\xE0\0\xF5", 24);
    writeBytes(huge, bytesOf(start));
    ASSERT_EQ(truncate(huge.c_str(), off_t(1) << 30), 0);
    const Outcome result = semhost({"run", module, huge, dir / "out.mid"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "semhost: " + huge + ": byte 23: status 0xF5 not allowed in a track\n");
    rusage children{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 256 * 1024) << "KiB at the most of any run so far";
}

// A batch into its inputs' own directory, by any name, would replace them:
// refused before anything is played or written.
TEST_F(FilesCli, ABatchNeverReplacesItsOwnInputs) {
    const std::string other = dir / "other.mid";
    writeBytes(other, inBytes);
    ASSERT_EQ(symlink(".", (dir / "here").c_str()), 0);
    for (const std::string& outDir : {scratch::utf8(dir.path()), dir / "here", dir / "."}) {
        const Outcome result = semhost({"run", module, "--out-dir", outDir, other, in});
        EXPECT_EQ(result.status, 2) << outDir;
        const std::string first = outDir + (outDir.back() == '/' ? "" : "/") + "other.mid";
        EXPECT_EQ(result.err, "semhost: --out-dir: " + first + " is the input \"" + other +
                                  "\"; a batch does not replace its own inputs (nothing was played)\n");
        EXPECT_EQ(readBytes(other), inBytes);
        EXPECT_EQ(readBytes(in), inBytes);
    }
    EXPECT_EQ(dir.names(), (std::set<std::string>{"in.mid", "other.mid", "here"}));
}

TEST_F(FilesCli, AModuleForTheOtherPlatformSaysWhichHostLoadsIt) {
    // The head of a PE32 DLL as the Windows build writes it.
    std::vector<uint8_t> pe(512, 0);
    pe[0] = 'M', pe[1] = 'Z', pe[0x3C] = 0x80;
    pe[0x80] = 'P', pe[0x81] = 'E', pe[0x84] = 0x4C, pe[0x85] = 0x01;
    const std::string sem = dir / "tavrel.sem";
    writeBytes(sem, pe);
    for (const char* command : {"info", "run"}) {
        std::vector<std::string> arguments = {command, sem};
        if (arguments[0] == "run") arguments.insert(arguments.end(), {in, dir / "out.mid"});
        const Outcome result = semhost(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "semhost: " + sem +
                                  ": cannot load the module library: it is a Windows module library; load it with "
                                  "semhost.exe\n");
    }
}

TEST_F(FilesCli, TheModuleIsNeverOverwrittenWhateverItsName) {
    const std::string library = dir / "mod.so";
    writeBytes(library, readBytes(module));
    const std::vector<uint8_t> original = readBytes(library);
    struct Case {
        const char* name;
        std::string module, output;
        std::string directory = "";  // where semhost starts
    };
    // Its other names are output_file_test.cpp's; these are the run's own.
    const std::vector<Case> cases = {
        {"the same name", library, library},
        {"relative to where it runs", library, "mod.so", scratch::utf8(dir.path())},
    };
    for (const Case& c : cases) {
        const Outcome result = semhost({"run", c.module, in, c.output}, process::Options::startingIn(c.directory));
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_EQ(result.err,
                  "semhost: " + c.output + ": is the module library \"" + c.module + "\"; not overwritten\n")
            << c.name;
        EXPECT_EQ(readBytes(library), original) << c.name;
    }
    // In a batch, the one song whose output would be the module fails alone.
    ASSERT_EQ(mkdir((dir / "songs").c_str(), 0755), 0);
    writeBytes(dir / "songs/mod.so", inBytes);
    writeBytes(dir / "songs/fine.mid", inBytes);
    const Outcome batch = semhost({"run", library, "--out-dir", scratch::utf8(dir.path()), dir / "songs/mod.so",
                                   dir / "songs/fine.mid", "--quiet"});
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(batch.err, "semhost: " + scratch::utf8(dir.path()) + "/mod.so: is the module library \"" + library +
                             "\"; not overwritten\n");
    EXPECT_EQ(readBytes(dir / "fine.mid"), expected);
    EXPECT_EQ(readBytes(library), original);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"in.mid", "mod.so", "songs", "fine.mid"}));
}
