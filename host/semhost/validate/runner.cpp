#include "host/semhost/validate/runner.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "host/binding.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace semhost::validate {

// In the check's own process: loads the library, runs the check, prints the
// reason, answers a ChildStatus.
int runHere(const Settings& options, const Check& check) {
    Context context;
    context.path = options.module;
    context.seed = options.seed;
    std::string error;
    if (!context.load(error)) {
        std::printf("the library does not load here: %s\n", error.c_str());
        return childFailed;
    }
    const std::string unmet = unmetNeed(context, check.need);
    if (!unmet.empty()) {
        std::printf("%s\n", unmet.c_str());
        return childSkipped;
    }
    std::string reason = check.run(context);
    // A request that named no binding of ours fails whatever check it came in.
    const std::vector<std::string> strays = strayRequests();
    if (!strays.empty()) reason = strays.front() + (reason.empty() ? "" : "; " + reason);
    if (!reason.empty()) std::printf("%s\n", reason.c_str());
    std::fflush(stdout);
    return reason.empty() ? childPassed : childFailed;
}

// The last line a check's process printed: its reason.
static std::string lastLine(const std::string& output) {
    size_t end = output.find_last_not_of("\r\n \t");
    if (end == std::string::npos) return "";
    size_t start = output.find_last_of("\r\n", end);
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, end + 1 - start);
}

static Outcome fromStatus(int status, const std::string& output) {
    switch (status) {
    case childPassed: return {Outcome::passed, ""};
    case childSkipped: return {Outcome::skipped, lastLine(output)};
    case childFailed: {
        const std::string reason = lastLine(output);
        return {Outcome::failed, reason.empty() ? "failed without a reason" : reason};
    }
    default: return {Outcome::failed, "exited with status " + std::to_string(status)};
    }
}

static std::string timedOut(const Settings& options) {
    return "timed out after " + std::to_string(options.timeoutSeconds) + " s";
}

#ifdef _WIN32

// Quoted so that the child's runtime splits it back into the same argument.
static std::string quoteArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
    std::string result = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            result.append(backslashes * 2 + 1, '\\');
        else
            result.append(backslashes, '\\');
        result += c;
        backslashes = 0;
    }
    result.append(backslashes * 2, '\\');
    return result + "\"";
}

static void drain(HANDLE pipe, std::string& output, bool untilClosed) {
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        if (!untilClosed && (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0)) return;
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
        output.append(buffer, got);
    }
}

// A crash in the module ends the check's process with the exception's code,
// without a dialog or a debugger.
static LONG WINAPI exitWithExceptionCode(EXCEPTION_POINTERS* exception) {
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

void prepareCheckProcess() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(exitWithExceptionCode);
}

// Every check's process ends with this one, even when this one is killed.
static HANDLE checkProcesses() {
    static HANDLE job = [] {
        HANDLE created = CreateJobObjectA(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (created) SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return created;
    }();
    return job;
}

// Runs the check in this very program started again with --check.
Outcome runIsolated(const Settings& options, const Check& check) {
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    if (length == 0 || length == sizeof program) return {Outcome::failed, "cannot find semhost's own file"};
    std::string commandLine = quoteArgument(program) + " validate " + quoteArgument(options.module) + " --check " +
                              quoteArgument(check.name) + " --seed " + std::to_string(options.seed);

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return {Outcome::failed, "cannot make a pipe"};
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION child{};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    const BOOL started =
        CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return {Outcome::failed, "cannot start the check's process (error " + std::to_string(GetLastError()) + ")"};
    }
    if (HANDLE job = checkProcesses()) AssignProcessToJobObject(job, child.hProcess);
    CloseHandle(child.hThread);

    std::string output;
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(options.timeoutSeconds) * 1000;
    bool finished = false;
    while (!finished && GetTickCount64() < deadline) {
        drain(readEnd, output, false);
        finished = WaitForSingleObject(child.hProcess, 20) == WAIT_OBJECT_0;
    }
    if (!finished) {
        TerminateProcess(child.hProcess, 1);
        WaitForSingleObject(child.hProcess, 5000);
        CloseHandle(child.hProcess);
        CloseHandle(readEnd);
        return {Outcome::failed, timedOut(options)};
    }
    drain(readEnd, output, true);
    CloseHandle(readEnd);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    if (status >= 0xC0000000u) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
        return {Outcome::failed, std::string("crashed (") + code + ")"};
    }
    return fromStatus(static_cast<int>(status), output);
}

#else

void prepareCheckProcess() {}

// Runs the check in a fork of this process, its output through a pipe.
Outcome runIsolated(const Settings& options, const Check& check) {
    std::fflush(stdout);
    std::fflush(stderr);
    int ends[2];
    if (pipe(ends) != 0) return {Outcome::failed, "cannot make a pipe"};
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return {Outcome::failed, "cannot fork"};
    }
    if (pid == 0) {
#ifdef __linux__
        // A check must not outlive the run that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // A fault in the module ends the check with its signal, whatever
        // handler the host program installed (a sanitizer's, say).
        for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) signal(fault, SIG_DFL);
        close(ends[0]);
        dup2(ends[1], STDOUT_FILENO);
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
        const int status = runHere(options, check);
        std::fflush(stdout);
        std::fflush(stderr);
        // No exit handlers: they belong to the parent, and the module's may be broken.
        _exit(status);
    }
    close(ends[1]);

    std::string output;
    bool expired = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            expired = true;
            break;
        }
        pollfd reading{ends[0], POLLIN, 0};
        const int ready = poll(&reading, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the child is gone, or closed its output
        output.append(buffer, static_cast<size_t>(got));
    }
    if (expired) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    close(ends[0]);
    if (expired) return {Outcome::failed, timedOut(options)};
    if (WIFSIGNALED(status)) return {Outcome::failed, "crashed (signal " + std::to_string(WTERMSIG(status)) + ")"};
    return fromStatus(WEXITSTATUS(status), output);
}

#endif

}  // namespace semhost::validate
