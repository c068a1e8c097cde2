// `semhost validate` on the hostile libraries, run as a user runs it. For each
// library: what validate must say of it, and what it must not do: pass it,
// hang, grow with what the module writes, or leave any process that ran the
// module's code running once it has returned.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/child_processes.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOSTILE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOSTILE_SANITIZED 1
#endif
#endif

namespace {

#ifdef _WIN32
const char* const suffix = ".sem";
#else
const char* const suffix = ".so";
#endif

// What validate may take of a run however much the module writes.
constexpr double memoryLimitMegabytes = 100;
// Far more than the slowest row needs (about 20 checks that each time out).
constexpr int hangSeconds = 120;

struct Row {
    const char* kind;
    // --timeout: 1 for the libraries that hang every check, long enough
    // otherwise that a loaded system is no reason to time out.
    const char* timeout;
    int exitStatus;
    // Each matches a whole line of the report.
    std::vector<std::string> lines;
};

const std::string fault =
#ifdef _WIN32
    "0xC0000005";
#else
    "signal 11";
#endif

const Row rows[] = {
    // The same library without the attack: validate passes it, with the
    // same harness that fails the others.
    {"none", "30", 0, {"[0-9]+ passed, 0 failed, [0-9]+ skipped"}},
    // A check that takes its time says how long, as its own work measured it.
    {"slow",
     "60",
     0,
     {"PASS  1000 open/close cycles \\(took [0-9]+\\.[0-9] s\\)", "PASS  64 instances at once",
      "[0-9]+ passed, 0 failed, [0-9]+ skipped"}},
    {"exit_0",
     "30",
     1,
     {"FAIL  properties of index 0: exited with status 0 before reporting",
      "FAIL  binding record: exited with status 0 before reporting"}},
#ifndef _WIN32
    {"exit_3",
     "30",
     1,
     {"FAIL  properties of index 0: exited with status 3 before reporting",
      "FAIL  binding record: exited with status 3 before reporting"}},
    {"silent_hang",
     "1",
     1,
     {"FAIL  properties of index 0: timed out after 1 s", "FAIL  binding record: timed out after 1 s"}},
#endif
    {"endless_output",
     "1",
     1,
     {"FAIL  properties of index 0: timed out after 1 s",
      "      \\| hostile module output, line after line, without end", "      \xE2\x80\xA6 [0-9]+ more bytes dropped"}},
    // Each check ends as soon as it reports, though the children keep its
    // output open, and is failed for what it left.
    {"children",
     "30",
     1,
     {"FAIL  properties of index 0: left [0-9]+ process(es)? running",
      "FAIL  binding record: left [0-9]+ process(es)? running"}},
    {"load_crash",
     "30",
     1,
     {"FAIL  library loads: crashed \\(" + fault + "\\)", "SKIP  binding record: the library did not load safely",
      "0 passed, 1 failed, [0-9]+ skipped"}},
    {"load_hang", "1", 1, {"FAIL  library loads: timed out after 1 s", "0 passed, 1 failed, [0-9]+ skipped"}},
};

struct Outcome {
    bool finished = false;
    int status = -1;
    double peakMegabytes = 0;
    std::string out, err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// semhost validate MODULE --timeout T --seed 1, its output in files of dir,
// the ids of the module's processes into dir's "ids".
Outcome validate(const std::string& module, const std::string& timeout, const std::string& dir) {
    Outcome run;
    const std::string outFile = dir + "stdout", errFile = dir + "stderr", ids = dir + "ids";
#ifdef _WIN32
    SetEnvironmentVariableA("HOSTILE_PIDS", ids.c_str());
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE out = CreateFileA(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS, 0, nullptr);
    std::string line = std::string(SEMHOST_PATH) + " validate " + module + " --timeout " + timeout + " --seed 1";
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION child{};
    const BOOL started =
        CreateProcessA(nullptr, text.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
    CloseHandle(out);
    CloseHandle(err);
    SetEnvironmentVariableA("HOSTILE_PIDS", nullptr);
    if (!started) return run;
    CloseHandle(child.hThread);
    // Wine forgets the counters of a process that has ended: read them while it runs.
    PROCESS_MEMORY_COUNTERS memory{};
    for (int waited = 0; waited < hangSeconds * 100 && !run.finished; ++waited) {
        PROCESS_MEMORY_COUNTERS now{};
        if (GetProcessMemoryInfo(child.hProcess, &now, sizeof now)) {
            memory.PeakWorkingSetSize = std::max(memory.PeakWorkingSetSize, now.PeakWorkingSetSize);
            memory.PeakPagefileUsage = std::max(memory.PeakPagefileUsage, now.PeakPagefileUsage);
        }
        run.finished = WaitForSingleObject(child.hProcess, 10) == WAIT_OBJECT_0;
    }
    if (!run.finished) TerminateProcess(child.hProcess, 1);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    run.status = static_cast<int>(status);
    run.peakMegabytes = double(std::max(memory.PeakWorkingSetSize, memory.PeakPagefileUsage)) / (1024 * 1024);
    CloseHandle(child.hProcess);
#else
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOSTILE_PIDS", ids.c_str(), 1);
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
#ifndef HOSTILE_SANITIZED
        // A hard stop long before the machine runs short, should the peak
        // below not be reached in time.
        const rlim_t limit = rlim_t(2) << 30;
        const rlimit space{limit, limit};
        setrlimit(RLIMIT_AS, &space);
#endif
        execl(SEMHOST_PATH, SEMHOST_PATH, "validate", module.c_str(), "--timeout", timeout.c_str(), "--seed", "1",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return run;
    int status = 0;
    rusage usage{};
    for (int waited = 0; waited < hangSeconds * 100; ++waited) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid) {
            run.finished = true;
            break;
        }
        child_processes::sleepMilliseconds(10);
    }
    if (!run.finished) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Kilobytes, the peak of validate and of every check it waited for.
    run.peakMegabytes = double(usage.ru_maxrss) / 1024;
#endif
    run.out = readFile(outFile);
    run.err = readFile(errFile);
    return run;
}

// The report's own lines: a check's output, indented, left out.
std::vector<std::string> reportLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lines.empty() || lines.back() != line || line.compare(0, 8, "      | ") != 0) lines.push_back(line);
    }
    return lines;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.kind; }

class HostileLibrary : public ::testing::TestWithParam<Row> {
protected:
    std::string dir = child_processes::makeTemporaryDirectory("hostile_validate");
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    void TearDown() override { child_processes::removeDirectory(dir); }
};

TEST_P(HostileLibrary, IsFailedAndContained) {
    const Row& row = GetParam();
    const Outcome run = validate(std::string(HOSTILE_DIR) + "hostile_" + row.kind + suffix, row.timeout, dir);
    ASSERT_TRUE(run.finished) << "validate hung: killed after " << hangSeconds << " s";
    const std::vector<std::string> lines = reportLines(run.out);
    std::string shown;
    for (const std::string& line : lines) shown += line.substr(0, 200) + "\n";
    EXPECT_EQ(run.status, row.exitStatus) << shown << run.err;
    ASSERT_FALSE(lines.empty()) << run.err;
    if (row.exitStatus != 0) {
        EXPECT_FALSE(std::regex_match(lines.back(), std::regex("[0-9]+ passed, 0 failed, [0-9]+ skipped")));
    }
    for (const std::string& expected : row.lines) {
        // A loaded machine may make any check slow enough to say how long it
        // took; only the slow library's row asks for that note.
        const bool asksForTime = expected.find("took") != std::string::npos;
        const std::regex pattern(asksForTime ? expected : expected + "( \\(took [0-9]+\\.[0-9] s\\))?");
        bool found = false;
        for (const std::string& line : lines) found = found || std::regex_match(line, pattern);
        EXPECT_TRUE(found) << "no line is: " << expected << "\n" << shown;
    }

    EXPECT_GT(run.peakMegabytes, 0.0);
    EXPECT_LT(run.peakMegabytes, memoryLimitMegabytes) << "megabytes at the peak";
    // At most the 64 KB of each check's output, marked.
    EXPECT_LT(run.out.size(), size_t(3) << 20);

    const std::vector<unsigned long> ids = child_processes::idsIn(dir + "ids");
    EXPECT_FALSE(ids.empty()) << "the library never ran";
    EXPECT_EQ(child_processes::stillRunning(ids), std::vector<unsigned long>())
        << "of " << ids.size() << " processes that ran the module";
    // Ended, but not by us: end them now, whatever the outcome.
    for (unsigned long id : child_processes::stillRunning(ids)) {
#ifdef _WIN32
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
        if (process) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
#else
        kill(static_cast<pid_t>(id), SIGKILL);
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileLibrary, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.kind); });

}  // namespace
