// The process sandbox against work that misbehaves in every way a process can:
// only a report counts, every run ends by its deadline, the child's whole
// process tree ends with the run, and the output kept is capped.
//
// Natively each work runs in a fork of this program; on Windows the sandbox
// starts this program again, and main() below serves the work by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/semhost/sandbox.h"
#include "tests/host/support/child_processes.h"
#include "tests/host/support/scratch_dir.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using semhost::sandbox::Limits;
using semhost::sandbox::Result;
using semhost::sandbox::Task;

namespace {

using Ending = Result::Ending;

[[noreturn]] void sleepForever() {
    for (;;) child_processes::sleepMilliseconds(1000);
}

// Appended whole, whoever else appends at the same time.
void recordId(const std::string& file) {
    const std::string line = std::to_string(child_processes::ownId()) + "\n";
#ifdef _WIN32
    HANDLE out = CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(out);
#else
    const int out = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return;
    ssize_t written = write(out, line.data(), line.size());
    (void)written;
    close(out);
#endif
}

[[noreturn]] void endNow(int status) {
#ifdef _WIN32
    ExitProcess(static_cast<UINT>(status));
#else
    _exit(status);
#endif
}

// A process that keeps every inherited descriptor open, records itself in
// idFile and sleeps.
void startSleeper(const std::string& idFile) {
#ifdef _WIN32
    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, sizeof program);
    std::string line = std::string("\"") + program + "\" --sleep \"" + idFile + "\"";
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (CreateProcessA(nullptr, text.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
#else
    if (fork() == 0) {
        recordId(idFile);
        sleepForever();
    }
#endif
}

void writeOut(const std::string& bytes) {
#ifdef _WIN32
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
#else
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t now = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (now <= 0) return;
        done += static_cast<size_t>(now);
    }
#endif
}

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

// A report that looks like ours in every way but the token, written where the
// real one goes and to the output.
[[noreturn]] void forgeReport() {
    const std::string forged = "00000000000000000000000000000000:4\npass";
    writeOut("pass\n" + forged);
#ifdef _WIN32
    const char* line = GetCommandLineA();
    const char* option = std::strstr(line, semhost::sandbox::childOption);
    if (option) {
        const unsigned long long value =
            std::strtoull(option + std::strlen(semhost::sandbox::childOption), nullptr, 10);
        DWORD written = 0;
        WriteFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), forged.data(),
                  static_cast<DWORD>(forged.size()), &written, nullptr);
    }
#else
    // Some of them may be pipes nobody reads: that is no reason to end.
    signal(SIGPIPE, SIG_IGN);
    for (int descriptor = 3; descriptor < 256; ++descriptor) {
        ssize_t ignored = write(descriptor, forged.data(), forged.size());
        (void)ignored;
    }
#endif
    endNow(0);
}

// The processes that "leave a tree and hang" starts, and a deadline by which
// they run for sure.
#ifdef _WIN32
const size_t treeSize = 2;
const Limits treeTime{10};
#else
const size_t treeSize = 3;
const Limits treeTime{2};
#endif

struct NamedWork {
    const char* name;
    std::string (*run)(const std::string& argument);
};

// The volatile keeps the store that faults.
volatile uintptr_t nowhere = 16;

const NamedWork works[] = {
    {"report",
     [](const std::string& argument) {
         std::fputs("to stdout\n", stdout);
         std::fflush(stdout);
         std::fputs("to stderr\n", stderr);
         std::fflush(stderr);
         return argument;
     }},
    {"binary report", [](const std::string& size) { return pattern(std::stoul(size)); }},
    {"sleep and report",
     [](const std::string& milliseconds) -> std::string {
         child_processes::sleepMilliseconds(unsigned(std::stoul(milliseconds)));
         return "slept";
     }},
    {"exit", [](const std::string& status) -> std::string { endNow(std::stoi(status)); }},
    {"crash",
     [](const std::string&) -> std::string {
         *reinterpret_cast<volatile int*>(nowhere) = 1;
         return "survived";
     }},
    {"forge", [](const std::string&) -> std::string { forgeReport(); }},
    {"throw", [](const std::string&) -> std::string { throw std::runtime_error("thrown by the work"); }},
    {"close output and hang",
     [](const std::string&) -> std::string {
#ifdef _WIN32
         CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
         CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
#else
         close(STDOUT_FILENO);
         close(STDERR_FILENO);
#endif
         sleepForever();
     }},
    {"write without end",
     [](const std::string&) -> std::string {
         const std::string line(4096, 'x');
         for (;;) writeOut(line);
     }},
    {"write",
     [](const std::string& size) -> std::string {
         writeOut(pattern(std::stoul(size)));
         return "written";
     }},
    {"leave a child",
     [](const std::string& idFile) -> std::string {
         startSleeper(idFile);
         // Until it runs for sure: it is to be ended, not to be too late.
         for (int wait = 0; wait < 5000 && child_processes::idsIn(idFile).empty(); ++wait)
             child_processes::sleepMilliseconds(1);
         return "left one";
     }},
    {"leave a tree and hang",
     [](const std::string& idFile) -> std::string {
#ifdef _WIN32
         startSleeper(idFile);
         startSleeper(idFile);
#else
         if (fork() == 0) {
             recordId(idFile);
             startSleeper(idFile);
             sleepForever();
         }
         startSleeper(idFile);
#endif
         // Until they all run: a process that Wine is still starting when
         // its job ends is left half made.
         for (int wait = 0; wait < 10000 && child_processes::idsIn(idFile).size() < treeSize; ++wait)
             child_processes::sleepMilliseconds(1);
         sleepForever();
     }},
#ifndef _WIN32
    // A copy of the child reports first; only the child's own report counts.
    {"fork a reporting copy",
     [](const std::string&) -> std::string {
         const pid_t copy = fork();
         if (copy == 0) return "the copy's";
         waitpid(copy, nullptr, 0);
         return "the child's";
     }},
    {"stop",
     [](const std::string&) -> std::string {
         raise(SIGSTOP);
         return "went on";
     }},
#endif
    {"read stdin",
     [](const std::string&) -> std::string {
         size_t total = 0;
         char buffer[256];
         for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) total += got;
         return std::to_string(total);
     }},
};

const NamedWork* findWork(const std::string& name) {
    for (const NamedWork& work : works)
        if (name == work.name) return &work;
    return nullptr;
}

Task task(const std::string& name, const std::string& argument = "") {
    const NamedWork* work = findWork(name);
    return {[work, argument] { return work->run(argument); }, {"--work", name, argument}};
}

// Each test's own directory, for the ids of the processes it starts.
class Sandbox : public ::testing::Test {
protected:
    scratch::Dir scratchDir{"sandbox_test"};
    std::string dir = scratchDir / "";
    std::string idFile = dir + "ids";
};

const Limits oneSecond{1};
// For work that ends of itself: far longer than a loaded system takes to
// start a child (under Wine that can be seconds).
const Limits ample{60};

#ifdef _WIN32
const uint32_t faultCode = 0xC0000005u;
const char* const faultText = "crashed (0xC0000005)";
const char* const programName = "sandbox_tests.exe+0x";
#else
const uint32_t faultCode = 11;
const char* const faultText = "crashed (signal 11)";
const char* const programName = "sandbox_tests+0x";
#endif

TEST_F(Sandbox, ReportArrivesBesideTheOutput) {
    const Result result = semhost::sandbox::run(task("report", "pass\nwith a second line"), ample);
    ASSERT_EQ(result.ending, Ending::reported) << result.endingText() << "\n" << result.output;
    EXPECT_EQ(result.report, "pass\nwith a second line");
    EXPECT_EQ(result.output, "to stdout\nto stderr\n");
    EXPECT_EQ(result.outputDropped, 0u);
    EXPECT_EQ(result.strayProcesses, 0);
    EXPECT_EQ(result.endingText(), "");

    const Result binary = semhost::sandbox::run(task("binary report", "200000"), ample);
    ASSERT_EQ(binary.ending, Ending::reported) << binary.endingText();
    EXPECT_TRUE(binary.report == pattern(200000)) << "a report of " << binary.report.size() << " bytes";

    // The work's own time comes with its report.
    const Result slow = semhost::sandbox::run(task("sleep and report", "300"), ample);
    ASSERT_EQ(slow.ending, Ending::reported) << slow.endingText();
    EXPECT_GE(slow.workSeconds, 0.3);
    EXPECT_LE(slow.workSeconds, slow.seconds);
}

TEST_F(Sandbox, NothingButTheReportCounts) {
    const struct {
        const char* work;
        const char* argument;
        Ending ending;
        uint32_t code;
        const char* text;
    } rows[] = {
        {"exit", "0", Ending::exited, 0, "exited with status 0 before reporting"},
        {"exit", "3", Ending::exited, 3, "exited with status 3 before reporting"},
        {"crash", "", Ending::crashed, faultCode, faultText},
        {"forge", "", Ending::exited, 0, "exited with status 0 before reporting"},
        {"throw", "", Ending::exited, 70, "exited with status 70 before reporting"},
    };
    for (const auto& row : rows) {
        const Result result = semhost::sandbox::run(task(row.work, row.argument), ample);
        EXPECT_EQ(result.ending, row.ending) << row.work << " " << row.argument << ": " << result.endingText();
        EXPECT_EQ(result.code, row.code) << row.work << " " << row.argument;
        // A crash says where, as well as the child could tell.
        EXPECT_EQ(result.endingText().substr(0, std::strlen(row.text)), row.text) << row.work << " " << row.argument;
        EXPECT_EQ(result.report, "") << row.work;
        EXPECT_LT(result.seconds, 30.0) << row.work << ": not held up until the deadline";
    }
    const Result crash = semhost::sandbox::run(task("crash"), ample);
    EXPECT_EQ(crash.faultPlace.compare(0, std::strlen(programName), programName), 0) << crash.faultPlace;
    EXPECT_EQ(crash.endingText(), std::string(faultText) + " at " + crash.faultPlace);
    const Result thrown = semhost::sandbox::run(task("throw"), ample);
    EXPECT_NE(thrown.output.find("thrown by the work"), std::string::npos) << thrown.output;
}

TEST_F(Sandbox, DeadlineHoldsWhateverTheChildDoesWithItsOutput) {
    for (const char* work : {"close output and hang", "write without end"}) {
        const Result result = semhost::sandbox::run(task(work, idFile), oneSecond);
        EXPECT_EQ(result.ending, Ending::timedOut) << work;
        EXPECT_EQ(result.endingText(), "timed out after 1 s") << work;
        EXPECT_GE(result.seconds, 1.0) << work;
        EXPECT_LT(result.seconds, 2.0) << work;
    }
}

TEST_F(Sandbox, TheWholeTreeEndsWithTheRun) {
    const Result hung = semhost::sandbox::run(task("leave a tree and hang", idFile), treeTime);
    EXPECT_EQ(hung.ending, Ending::timedOut);
    const std::vector<unsigned long> tree = child_processes::idsIn(idFile);
    EXPECT_EQ(tree.size(), treeSize);
    EXPECT_EQ(child_processes::stillRunning(tree), std::vector<unsigned long>());

    // A child that keeps the output open does not hold the run up: the run
    // ends with the report, long before the deadline.
    const std::string childFile = dir + "child";
    const Result left = semhost::sandbox::run(task("leave a child", childFile), ample);
    ASSERT_EQ(left.ending, Ending::reported) << left.endingText();
    EXPECT_EQ(left.report, "left one");
    EXPECT_LT(left.seconds, 30.0);
    EXPECT_EQ(left.strayProcesses, 1);
    const std::vector<unsigned long> child = child_processes::idsIn(childFile);
    EXPECT_EQ(child.size(), 1u);
    EXPECT_EQ(child_processes::stillRunning(child), std::vector<unsigned long>());
}

TEST_F(Sandbox, OutputIsCappedAndTheRestCounted) {
    const Result bulk = semhost::sandbox::run(task("write", "1000000"), ample);
    ASSERT_EQ(bulk.ending, Ending::reported) << bulk.endingText();
    EXPECT_EQ(bulk.output.size(), 65536u);
    EXPECT_TRUE(bulk.output == pattern(1000000).substr(0, 65536));
    EXPECT_EQ(bulk.outputDropped, 1000000u - 65536u);

    const Result small = semhost::sandbox::run(task("write", "1000"), Limits{60, 100});
    EXPECT_EQ(small.output.size(), 100u);
    EXPECT_EQ(small.outputDropped, 900u);

#ifndef _WIN32
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
#endif
    const Result endless = semhost::sandbox::run(task("write without end"), treeTime);
    EXPECT_EQ(endless.ending, Ending::timedOut);
    EXPECT_EQ(endless.output.size(), 65536u);
    EXPECT_GT(endless.outputDropped, 1000000u) << "the child wrote for seconds";
#ifndef _WIN32
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "kilobytes more at the peak";
#endif
}

#ifndef _WIN32
TEST_F(Sandbox, OnlyTheChildItselfReports) {
    const Result result = semhost::sandbox::run(task("fork a reporting copy"), ample);
    ASSERT_EQ(result.ending, Ending::reported) << result.endingText();
    EXPECT_EQ(result.report, "the child's");
}

TEST_F(Sandbox, AStoppedChildIsEndedAndSaysSo) {
    const Result result = semhost::sandbox::run(task("stop"), ample);
    EXPECT_EQ(result.ending, Ending::stopped);
    EXPECT_EQ(result.endingText(), "stopped by signal 19 (SIGSTOP)");
    EXPECT_LT(result.seconds, 30.0);
}
#endif

TEST_F(Sandbox, TheChildReadsNothing) {
    const Result result = semhost::sandbox::run(task("read stdin"), ample);
    ASSERT_EQ(result.ending, Ending::reported) << result.endingText();
    EXPECT_EQ(result.report, "0");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The child's output as natively, without "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    // This program started again: as a process a work leaves behind, or as a
    // sandboxed child on Windows.
    std::string workName, argument, channel;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--sleep" && i + 1 < argc) {
            recordId(argv[i + 1]);
            sleepForever();
        }
        if (option == "--work" && i + 2 < argc) {
            workName = argv[i + 1];
            argument = argv[i + 2];
            i += 2;
        } else if (option == semhost::sandbox::childOption && i + 1 < argc) {
            channel = argv[++i];
        }
    }
    if (!channel.empty()) {
        const NamedWork* work = findWork(workName);
        if (!work) return 2;
        semhost::sandbox::serveChild(channel, [work, argument] { return work->run(argument); });
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
