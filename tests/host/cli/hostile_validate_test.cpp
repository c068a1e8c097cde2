// `semhost validate` on the hostile libraries, run as a user runs it. For each
// library: what validate must say of it, and what it must not do: pass it,
// hang, grow with what the module writes, touch a descriptor of its caller's,
// or leave any process that ran the module's code running once it has
// returned. Natively the test is a subreaper, so that whatever validate
// leaves comes back to it: it ends only its own descendants.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/support/child_processes.h"
#include "tests/host/support/process.h"
#include "tests/host/support/scratch_dir.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <psapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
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
    // --memory, when not the default, and then the peak allowed is above it.
    int memory = 0;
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
    // Long enough, under Wine too, that the check's process starts and
    // writes more than is kept before the deadline.
    {"endless_output",
     "3",
     1,
     {"FAIL  properties of index 0: timed out after 3 s",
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
     {"FAIL  library loads: crashed \\(" + fault + "\\) at hostile_load_crash\\.(so|sem)\\+0x[0-9a-f]+( in .+)?",
      "SKIP  binding record: the library did not load safely", "0 passed, 1 failed, [0-9]+ skipped"}},
    {"load_hang", "1", 1, {"FAIL  library loads: timed out after 1 s", "0 passed, 1 failed, [0-9]+ skipped"}},
    // It writes into its report channel too, and to nothing of validate's
    // caller's.
    {"every_descriptor",
     "30",
     1,
     {"FAIL  properties of index 0: wrote [0-9]+ bytes of its own into its report channel"}},
#ifndef _WIN32
    // The copy that reports is not the check's process; the check's process
    // aborts.
    {"forked_report", "30", 1, {"FAIL  properties of index 0: aborted \\(signal 6\\)( at .+)?"}},
    // The daemon, and the process that starts it if that has not ended yet.
    {"daemon", "30", 1, {"FAIL  properties of index 0: left [12] process(es)? running"}},
    {"own_groups", "30", 1, {"FAIL  properties of index 0: left 50 processes running"}},
    // Out of the reach of its process group: ended by its id at the deadline.
    {"callers_group", "1", 1, {"FAIL  properties of index 0: timed out after 1 s"}},
    {"stops", "30", 1, {"FAIL  properties of index 0: stopped by signal 19 \\(SIGSTOP\\)"}},
    {"closes_descriptors", "30", 1, {"FAIL  properties of index 0: closed its report channel"}},
#ifndef HOSTILE_SANITIZED
    // A sanitizer's shadow memory leaves no address space to bound.
    {"grows",
     "30",
     1,
     {"FAIL  64 instances at once: ran out of its memory bound \\(256 MB\\): crashed \\(signal 11\\) at "
      "hostile_grows\\.so\\+0x[0-9a-f]+( in .+)?"},
     256},
#endif
#endif
};

using process::readFile;

#ifndef _WIN32
// Every process below this one: all that validate leaves comes back to this
// subreaper, so these are the processes it may end.
std::vector<pid_t> ownDescendants() {
    std::vector<std::pair<pid_t, pid_t>> all;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        // A process may end while it is read.
        char text[512];
        const int file = open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) continue;
        const ssize_t got = read(file, text, sizeof text);
        close(file);
        if (got <= 0) continue;
        const std::string stat(text, size_t(got));
        const size_t after = stat.rfind(')');
        if (after == std::string::npos || after + 4 >= stat.size()) continue;
        all.emplace_back(std::stoi(name), std::atoi(stat.c_str() + after + 4));
    }
    std::vector<pid_t> below = {getpid()};
    for (size_t next = 0; next < below.size(); ++next)
        for (const auto& [pid, parent] : all)
            if (parent == below[next]) below.push_back(pid);
    below.erase(below.begin());
    return below;
}

// Ends and reaps them.
void endOwnDescendants() {
    for (int round = 0; round < 1000; ++round) {
        const std::vector<pid_t> below = ownDescendants();
        if (below.empty()) return;
        for (pid_t pid : below) kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        child_processes::sleepMilliseconds(1);
    }
}

#else
// The jobs that hold each validate and what it started, closed once the test
// has looked for what still runs.
std::vector<process::Job> testJobs;
#endif

struct Validated {
    process::Outcome run;
    // What validate's caller had open for it beside the standard descriptors.
    std::string callersFile;
};

// semhost validate MODULE --timeout T --seed 1 [--memory M], its output in
// files of dir, the ids of the module's processes into dir's "ids", a file of
// its caller's open beside its standard descriptors. Natively with
// killSignal, validate is killed with it once the module's code has run.
Validated validate(const std::string& module, const Row& row, const std::string& dir, int killSignal = 0) {
    const std::string ids = dir + "ids";
    std::vector<std::string> arguments = {"validate", module, "--timeout", row.timeout, "--seed", "1"};
    if (row.memory) {
        arguments.push_back("--memory");
        arguments.push_back(std::to_string(row.memory));
    }
    process::Options options;
    options.environment = {{"HOSTILE_PIDS", ids}};
    options.extraFile = dir + "callers";
    options.seconds = hangSeconds;
#ifdef _WIN32
    (void)killSignal;
#else
    // A process group of its own, which is then its caller's.
    options.ownGroup = true;
#ifndef HOSTILE_SANITIZED
    // A hard stop long before the machine runs short, should the peak
    // below not be reached in time.
    options.addressSpaceLimit = 4ull << 30;
#endif
    if (killSignal) options.signalWhen = [&] { return child_processes::idsIn(ids).size() >= 2 ? killSignal : 0; };
#endif
    Validated validated{process::run(SEMHOST_PATH, arguments, dir, options), ""};
    validated.callersFile = readFile(options.extraFile);
#ifdef _WIN32
    if (validated.run.job) testJobs.push_back(validated.run.job);
#endif
    return validated;
}

// The processes that ran the module's code and still run, after a moment
// for those that are ending; then every process of the test's own below it
// is ended, whatever the outcome.
#ifdef _WIN32
// Only a process in one of this test's jobs is one of its own: an id the
// module wrote down may name another program's process by now, ids being
// used again at once under Wine.
std::vector<unsigned long> ownStillRunning(const std::vector<unsigned long>& ids) {
    std::vector<unsigned long> own;
    for (unsigned long id : child_processes::stillRunning(ids)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
        if (!process) continue;
        for (const process::Job& job : testJobs) {
            BOOL in = FALSE;
            if (IsProcessInJob(process, job.get(), &in) && in) {
                own.push_back(id);
                break;
            }
        }
        CloseHandle(process);
    }
    return own;
}
#else
std::vector<unsigned long> ownStillRunning(const std::vector<unsigned long>& ids) {
    return child_processes::stillRunning(ids);
}
#endif

std::vector<unsigned long> leftRunning(const std::string& idFile) {
    const std::vector<unsigned long> ids = child_processes::idsIn(idFile);
    std::vector<unsigned long> left = ownStillRunning(ids);
    for (int wait = 0; wait < 200 && !left.empty(); ++wait) {
        child_processes::sleepMilliseconds(10);
        left = ownStillRunning(ids);
    }
#ifdef _WIN32
    testJobs.clear();
#else
    endOwnDescendants();
#endif
    return left;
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
    scratch::Dir scratchDir{"hostile_validate"};
    std::string dir = scratchDir / "";
};

TEST_P(HostileLibrary, IsFailedAndContained) {
    const Row& row = GetParam();
    const Validated validated = validate(std::string(HOSTILE_DIR) + "hostile_" + row.kind + suffix, row, dir);
    const process::Outcome& run = validated.run;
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
        // Every failed check's line ends with the command that repeats it.
        const std::string repeat =
            expected.compare(0, 6, "FAIL  ") == 0 ? "; repeat alone: semhost validate .* --seed [0-9]+" : "";
        // A timed-out check says where its time went.
        const std::string timeNote = "(; at [0-9]+\\.[0-9] s .*)?";
        const std::regex pattern((asksForTime ? expected : expected + "( \\(took [0-9]+\\.[0-9] s\\))?") +
                                 (repeat.empty() ? "" : timeNote) + repeat);
        bool found = false;
        for (const std::string& line : lines) found = found || std::regex_match(line, pattern);
        EXPECT_TRUE(found) << "no line is: " << expected << "\n" << shown;
    }

    EXPECT_GT(run.peakMegabytes, 0.0);
    EXPECT_LT(run.peakMegabytes, memoryLimitMegabytes + row.memory) << "megabytes at the peak";
    EXPECT_EQ(validated.callersFile, "") << "written to a file of validate's caller";
    // At most the 64 KB of each check's output, marked.
    EXPECT_LT(run.out.size(), size_t(3) << 20);

    const std::vector<unsigned long> ids = child_processes::idsIn(dir + "ids");
    EXPECT_FALSE(ids.empty()) << "the library never ran";
    EXPECT_EQ(leftRunning(dir + "ids"), std::vector<unsigned long>())
        << "of " << ids.size() << " processes that ran the module";
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileLibrary, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.kind); });

#ifndef _WIN32
// validate itself ended while a check runs whose module has started 50
// processes, each in a group of its own: none of them outlives it.
TEST(ValidateEnded, LeavesNoProcessOfTheModule) {
    for (int signal : {SIGKILL, SIGTERM}) {
        const scratch::Dir scratchDir("hostile_validate");
        const std::string dir = scratchDir / "";
        const Row row{"own_groups", "30", 1, {}};
        const process::Outcome run =
            validate(std::string(HOSTILE_DIR) + "hostile_own_groups" + suffix, row, dir, signal).run;
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.status, 128 + signal) << run.out << run.err;
        const std::vector<unsigned long> ids = child_processes::idsIn(dir + "ids");
        EXPECT_GE(ids.size(), 2u);
        EXPECT_EQ(leftRunning(dir + "ids"), std::vector<unsigned long>())
            << "of " << ids.size() << " processes that ran the module, after signal " << signal;
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    // What validate leaves comes back here, to be ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
