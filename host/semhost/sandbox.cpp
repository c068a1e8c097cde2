#include "host/semhost/sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>

#include "host/module_loader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

namespace semhost::sandbox {

const char* const childOption = "--sandbox-channel";

namespace {

using Clock = std::chrono::steady_clock;

// A report longer than this is no report of ours.
constexpr size_t reportLimit = 1 << 20;
// What is read after the child ended, from a tree that may still be writing.
constexpr size_t drainLimit = 1 << 20;
// How long the ended tree may take to disappear.
constexpr auto strayGrace = std::chrono::seconds(2);

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// 128 random bits as hex. Drawn in the parent, so the work cannot know it
// before it runs.
std::string drawToken() {
    uint32_t words[4] = {};
#ifdef _WIN32
    // The system's generator, which the C runtime's rand_s draws from.
    using Generate = BOOLEAN(WINAPI*)(PVOID, ULONG);
    static const Generate generate = [] {
        HMODULE advapi = LoadLibraryA("advapi32.dll");
        void* entry = advapi ? reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")) : nullptr;
        return reinterpret_cast<Generate>(entry);
    }();
    if (!generate || !generate(words, sizeof words)) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        std::seed_seq seed{static_cast<uint32_t>(now.QuadPart), static_cast<uint32_t>(now.QuadPart >> 32),
                           static_cast<uint32_t>(GetCurrentProcessId())};
        seed.generate(std::begin(words), std::end(words));
    }
#else
    std::random_device device;
    for (uint32_t& word : words) word = device();
#endif
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", words[0], words[1], words[2], words[3]);
    return text;
}

// "TOKEN:LENGTH:MICROSECONDS\n" and the report: the time is the work's own, as
// the child measured it.
std::string frame(const std::string& token, const std::string& report, Clock::duration took) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    return token + ":" + std::to_string(report.size()) + ":" + std::to_string(micros) + "\n" + report;
}

// The report framed with our token, when the channel holds a whole one.
bool unframe(const std::string& channel, const std::string& token, Result& result) {
    const size_t at = channel.find(token + ":");
    if (at == std::string::npos) return false;
    size_t position = at + token.size() + 1;
    auto number = [&](uint64_t limit, uint64_t& value) {
        value = 0;
        size_t digits = 0;
        for (; position < channel.size() && channel[position] >= '0' && channel[position] <= '9'; ++position) {
            value = value * 10 + uint64_t(channel[position] - '0');
            if (value > limit || ++digits > 20) return false;
        }
        return digits > 0;
    };
    uint64_t length = 0, micros = 0;
    if (!number(reportLimit, length) || position >= channel.size() || channel[position++] != ':') return false;
    if (!number(uint64_t(1) << 60, micros) || position >= channel.size() || channel[position++] != '\n') return false;
    if (channel.size() - position < length) return false;
    result.report = channel.substr(position, size_t(length));
    result.workSeconds = double(micros) / 1e6;
    return true;
}

// Output up to the limit, the rest counted.
struct Collected {
    explicit Collected(size_t limit) : kept(limit) {}
    size_t kept;
    std::string text;
    uint64_t dropped = 0;
    void add(const char* bytes, size_t count) {
        const size_t room = kept - std::min(kept, text.size());
        const size_t taken = std::min(room, count);
        text.append(bytes, taken);
        dropped += count - taken;
    }
};

// Once the child is gone: the output kept, and the report when the channel
// holds one framed with our token. False when it does not; the caller then
// says how the child ended.
bool settle(Result& result, Collected& output, const std::string& channel, const std::string& token) {
    result.output = std::move(output.text);
    result.outputDropped = output.dropped;
    if (unframe(channel, token, result)) {
        result.ending = Result::Ending::reported;
        return true;
    }
    result.report.clear();
    return false;
}

// The report channel: what came, up to the longest report.
struct Channel {
    std::string text;
    void add(const char* bytes, size_t count) {
        text.append(bytes, std::min(count, reportLimit + 64 - std::min(reportLimit + 64, text.size())));
    }
};

#ifdef _WIN32

std::string quoteArgument(const std::string& argument) {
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

// What the pipe holds now, up to limit bytes, without waiting. Answers false
// once the pipe is closed.
template <class Sink>
bool drainPipe(HANDLE pipe, Sink& sink, size_t limit) {
    char buffer[16384];
    size_t total = 0;
    while (total < limit) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        DWORD got = 0;
        const DWORD wanted = std::min<DWORD>(available, sizeof buffer);
        if (!ReadFile(pipe, buffer, wanted, &got, nullptr) || got == 0) return false;
        sink.add(buffer, got);
        total += got;
    }
    return true;
}

DWORD activeProcesses(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr))
        return 0;
    return accounting.ActiveProcesses;
}

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (value) CloseHandle(value);
        value = nullptr;
    }
};

// A fault in the work ends the child with the exception's code, without a
// dialog or a debugger.
LONG WINAPI endWithExceptionCode(EXCEPTION_POINTERS* exception) {
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

Result runChild(const Task& task, const Limits& limits, const std::string& token, Clock::time_point start) {
    Result result;
    // Wide throughout: this program's own name, the module's and any other
    // argument may hold what no ANSI code page can.
    std::vector<wchar_t> program(MAX_PATH);
    DWORD length = 0;
    for (;;) {
        length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
        if (length == 0 || length < program.size() || program.size() >= 32768) break;
        program.resize(program.size() * 2);
    }
    if (length == 0 || length >= program.size()) {
        result.report = "cannot find this program's own file";
        return result;
    }

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE outputRead = nullptr, outputWrite = nullptr, reportRead = nullptr, reportWrite = nullptr;
    if (!CreatePipe(&outputRead, &outputWrite, &inheritable, 65536)) {
        result.report = "cannot make a pipe";
        return result;
    }
    Handle outputReadEnd(outputRead), outputWriteEnd(outputWrite);
    if (!CreatePipe(&reportRead, &reportWrite, &inheritable, 65536)) {
        result.report = "cannot make a pipe";
        return result;
    }
    Handle reportReadEnd(reportRead), reportWriteEnd(reportWrite);
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(reportRead, HANDLE_FLAG_INHERIT, 0);
    Handle nothingToRead(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));

    std::string commandLine = quoteArgument(utf8Text(program.data(), static_cast<int>(length)));
    for (const std::string& argument : task.arguments) commandLine += " " + quoteArgument(argument);
    char channel[64];
    std::snprintf(channel, sizeof channel,
                  "%lu:", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(reportWrite)));
    commandLine += std::string(" ") + childOption + " " + channel + token;
    std::wstring line = widePath(commandLine);

    // A job of its own for each child: whatever it starts is ended with it,
    // and with this program should this program be ended first.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job.value) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION jobLimits{};
        jobLimits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
        SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &jobLimits, sizeof jobLimits);
    }

    // Only the child's own handles are inherited, where the system can say so.
    std::vector<HANDLE> inherited = {outputWrite, reportWrite};
    if (nothingToRead.value) inherited.push_back(nothingToRead.value);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nothingToRead.value;
    startup.StartupInfo.hStdOutput = outputWrite;
    startup.StartupInfo.hStdError = outputWrite;
    std::vector<char> attributes;
    SIZE_T attributesSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributesSize);
    attributes.resize(attributesSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    DWORD flags = CREATE_SUSPENDED;
    if (attributesSize && InitializeProcThreadAttributeList(list, 1, 0, &attributesSize) &&
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        startup.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        startup.StartupInfo.cb = sizeof startup;
    } else {
        startup.StartupInfo.cb = sizeof startup.StartupInfo;
    }

    PROCESS_INFORMATION child{};
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                  &startup.StartupInfo, &child);
    if (!started && (flags & EXTENDED_STARTUPINFO_PRESENT)) {
        startup.StartupInfo.cb = sizeof startup.StartupInfo;
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                                 &startup.StartupInfo, &child);
    }
    if (startup.lpAttributeList) DeleteProcThreadAttributeList(list);
    outputWriteEnd.reset();
    reportWriteEnd.reset();
    nothingToRead.reset();
    if (!started) {
        result.report = "cannot start the child process (error " + std::to_string(GetLastError()) + ")";
        return result;
    }
    Handle process(child.hProcess), thread(child.hThread);
    const bool inJob = job.value && AssignProcessToJobObject(job.value, child.hProcess);
    ResumeThread(child.hThread);

    Collected output(limits.outputKept);
    Channel reports;
    const auto deadline = start + std::chrono::seconds(limits.timeoutSeconds);
    bool ended = false, outputOpen = true, reportOpen = true;
    for (;;) {
        if (outputOpen) outputOpen = drainPipe(outputRead, output, drainLimit);
        if (reportOpen) reportOpen = drainPipe(reportRead, reports, drainLimit);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (WaitForSingleObject(child.hProcess, static_cast<DWORD>(std::min<long long>(left, 5))) == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
    }
    result.seconds = secondsSince(start);
    if (ended) {
        // What the child wrote before it ended; others may still be writing.
        if (outputOpen) drainPipe(outputRead, output, drainLimit);
        if (reportOpen) drainPipe(reportRead, reports, drainLimit);
        if (inJob) result.strayProcesses = static_cast<int>(activeProcesses(job.value));
    }
    if (inJob) {
        TerminateJobObject(job.value, 1);
        const auto until = Clock::now() + strayGrace;
        while (activeProcesses(job.value) > 0 && Clock::now() < until) Sleep(1);
    } else {
        TerminateProcess(child.hProcess, 1);
    }
    WaitForSingleObject(child.hProcess, 5000);

    if (settle(result, output, reports.text, token)) return result;
    if (!ended) {
        result.ending = Result::Ending::timedOut;
        return result;
    }
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    result.code = status;
    result.ending = status >= 0xC0000000u ? Result::Ending::crashed : Result::Ending::exited;
    return result;
}

#else

// Reads what the descriptor holds now, up to limit bytes, without waiting.
// Answers false once it is closed.
template <class Sink>
bool drainDescriptor(int descriptor, Sink& sink, size_t limit) {
    char buffer[16384];
    size_t total = 0;
    while (total < limit) {
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got > 0) {
            sink.add(buffer, static_cast<size_t>(got));
            total += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// The processes of a group that still run (zombies have ended).
int liveMembers(pid_t group) {
#ifdef __linux__
    DIR* processes = opendir("/proc");
    if (!processes) return kill(-group, 0) == 0 ? 1 : 0;
    int count = 0;
    while (dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char stat[512];
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) continue;
        const ssize_t got = read(file, stat, sizeof stat - 1);
        close(file);
        if (got <= 0) continue;
        stat[got] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything.
        const char* after = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0, processGroup = 0;
        if (!after || std::sscanf(after + 1, " %c %ld %ld", &state, &parent, &processGroup) != 3) continue;
        if (processGroup == group && state != 'Z' && state != 'X') ++count;
    }
    closedir(processes);
    return count;
#else
    return kill(-group, 0) == 0 ? 1 : 0;
#endif
}

// Ends the group, reaps what of it came back to us, and waits a little for
// the rest to disappear.
void endGroup(pid_t group) {
    kill(-group, SIGKILL);
    const auto until = Clock::now() + strayGrace;
    for (;;) {
        int status = 0;
        while (waitpid(-group, &status, WNOHANG) > 0) {}
        if (liveMembers(group) == 0 || Clock::now() >= until) return;
        kill(-group, SIGKILL);
        usleep(1000);
    }
}

int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

[[noreturn]] void serveHere(int reportDescriptor, const std::string& token, const Work& work) {
    std::string report;
    const Clock::time_point start = Clock::now();
    try {
        report = work();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "internal error: %s\n", error.what());
        std::fflush(stderr);
        _exit(70);
    } catch (...) {
        std::fprintf(stderr, "internal error\n");
        std::fflush(stderr);
        _exit(70);
    }
    const Clock::duration took = Clock::now() - start;
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string framed = frame(token, report, took);
    for (size_t written = 0; written < framed.size();) {
        const ssize_t now = write(reportDescriptor, framed.data() + written, framed.size() - written);
        if (now < 0 && errno == EINTR) continue;
        if (now <= 0) break;
        written += static_cast<size_t>(now);
    }
    // No exit handlers: they belong to the parent, and the work's libraries
    // may be broken.
    _exit(0);
}

void becomeChild(pid_t parent, int outputWrite) {
    // Its own process group, which the parent ends as a whole.
    setpgid(0, 0);
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (getppid() != parent) _exit(70);  // the parent is gone already
    // A fault ends the child with its signal, whatever handler the program
    // installed (a sanitizer's, say); the rest as a plain program has them.
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
        if (nothing != STDIN_FILENO) close(nothing);
    }
    dup2(outputWrite, STDOUT_FILENO);
    dup2(outputWrite, STDERR_FILENO);
}

Result runChild(const Task& task, const Limits& limits, const std::string& token, Clock::time_point start) {
    Result result;
#ifdef __linux__
    // What a child leaves behind comes back to us, to be reaped.
    static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)subreaper;
#endif
    int output[2], reports[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        result.report = "cannot make a pipe";
        return result;
    }
    if (pipe2(reports, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        result.report = "cannot make a pipe";
        return result;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        for (int descriptor : {output[0], output[1], reports[0], reports[1]}) close(descriptor);
        result.report = "cannot fork";
        return result;
    }
    if (pid == 0) {
        close(output[0]);
        close(reports[0]);
        becomeChild(parent, output[1]);
        close(output[1]);
        serveHere(reports[1], token, task.work);
    }
    // Either of us may come first; the group exists before anything is read.
    setpgid(pid, pid);
    close(output[1]);
    close(reports[1]);
    for (int descriptor : {output[0], reports[0]}) fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    const int exitNotice = openProcessDescriptor(pid);

    Collected collected(limits.outputKept);
    Channel channel;
    const auto deadline = start + std::chrono::seconds(limits.timeoutSeconds);
    bool ended = false, outputOpen = true, reportOpen = true;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd watched[3];
        nfds_t count = 0;
        if (outputOpen) watched[count++] = {output[0], POLLIN, 0};
        if (reportOpen) watched[count++] = {reports[0], POLLIN, 0};
        if (exitNotice >= 0) watched[count++] = {exitNotice, POLLIN, 0};
        // Without an exit notice, look again now and then.
        const long long wait = exitNotice >= 0 ? left : std::min<long long>(left, 5);
        if (poll(watched, count, static_cast<int>(wait)) < 0 && errno != EINTR) usleep(1000);
        if (outputOpen) outputOpen = drainDescriptor(output[0], collected, drainLimit);
        if (reportOpen) reportOpen = drainDescriptor(reports[0], channel, drainLimit);
    }
    result.seconds = secondsSince(start);
    if (ended) {
        // What the child wrote before it ended; its tree may still be writing.
        if (outputOpen) drainDescriptor(output[0], collected, drainLimit);
        if (reportOpen) drainDescriptor(reports[0], channel, drainLimit);
        result.strayProcesses = liveMembers(pid);
    }
    endGroup(pid);
    if (!ended)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (exitNotice >= 0) close(exitNotice);
    close(output[0]);
    close(reports[0]);

    if (settle(result, collected, channel.text, token)) return result;
    if (!ended) {
        result.ending = Result::Ending::timedOut;
    } else if (WIFSIGNALED(status)) {
        result.ending = Result::Ending::crashed;
        result.code = static_cast<uint32_t>(WTERMSIG(status));
    } else {
        result.ending = Result::Ending::exited;
        result.code = static_cast<uint32_t>(WEXITSTATUS(status));
    }
    return result;
}

#endif

}  // namespace

std::string Result::endingText() const {
    switch (ending) {
    case Ending::reported: return "";
    case Ending::exited: return "exited with status " + std::to_string(code) + " before reporting";
    case Ending::crashed: {
#ifdef _WIN32
        char text[16];
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
        return std::string("crashed (") + text + ")";
#else
        return "crashed (signal " + std::to_string(code) + ")";
#endif
    }
    case Ending::timedOut: return "timed out after " + std::to_string(timeoutSeconds) + " s";
    case Ending::notStarted: return report.empty() ? "could not start" : report;
    }
    return "";
}

Result run(const Task& task, const Limits& limits) {
    const Clock::time_point start = Clock::now();
    Result result = runChild(task, limits, drawToken(), start);
    result.timeoutSeconds = limits.timeoutSeconds;
    return result;
}

void serveChild(const std::string& channel, const Work& work) {
#ifdef _WIN32
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endWithExceptionCode);
    const size_t colon = channel.find(':');
    char* end = nullptr;
    const unsigned long long value = std::strtoull(channel.c_str(), &end, 10);
    if (colon == std::string::npos || end != channel.c_str() + colon) {
        std::fprintf(stderr, "semhost: %s needs HANDLE:TOKEN\n", childOption);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 2);
    }
    HANDLE reportPipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    const std::string token = channel.substr(colon + 1);
    std::string report;
    const Clock::time_point start = Clock::now();
    try {
        report = work();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "internal error: %s\n", error.what());
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 70);
    } catch (...) {
        std::fprintf(stderr, "internal error\n");
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 70);
    }
    const Clock::duration took = Clock::now() - start;
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string framed = frame(token, report, took);
    for (size_t written = 0; written < framed.size();) {
        DWORD now = 0;
        if (!WriteFile(reportPipe, framed.data() + written, static_cast<DWORD>(framed.size() - written), &now,
                       nullptr) ||
            now == 0)
            break;
        written += now;
    }
    // No exit handlers and no library detach: the work's libraries may be broken.
    TerminateProcess(GetCurrentProcess(), 0);
    for (;;) Sleep(INFINITE);
#else
    // Natively the fork serves its work without being started again.
    (void)channel;
    (void)work;
    std::fprintf(stderr, "semhost: %s is for Windows children only\n", childOption);
    std::fflush(stderr);
    _exit(2);
#endif
}

}  // namespace semhost::sandbox
