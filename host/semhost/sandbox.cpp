#include "host/semhost/sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <random>
#include <set>

#include "host/text/windows_text.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h; its K32 calls are kernel32's own.
#include <psapi.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANDBOX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANDBOX_SANITIZED 1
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
// How long the ended tree may take to disappear, and the child to be reaped.
constexpr auto strayGrace = std::chrono::seconds(2);
// The status a child ends with when its report channel is gone by the time
// it would report.
constexpr int lostChannelStatus = 125;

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

// What the child sends: "TOKEN:KIND:LENGTH:MICROSECONDS\n" and the body. A
// report's time is the work's own, as the child measured it; a note ("fault"
// with where, "memory") tells how the child is about to end.
std::string frame(const std::string& token, const char* kind, const std::string& body, Clock::duration took) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    return token + ":" + kind + ":" + std::to_string(body.size()) + ":" + std::to_string(micros) + "\n" + body;
}

// The same from a fault, without allocating.
size_t noteFrame(char* buffer, size_t size, const char* token, const char* kind, const char* body) {
    const int length = std::snprintf(buffer, size, "%s:%s:%zu:0\n%s", token, kind, std::strlen(body), body);
    return length < 0 ? 0 : std::min(size - 1, static_cast<size_t>(length));
}

struct Frames {
    // Bytes in the channel that are in no frame of ours.
    uint64_t stray = 0;
    bool reported = false;
    std::string report;
    double workSeconds = 0;
    std::string faultPlace;
    bool outOfMemory = false;
};

// Every whole frame with our token in what the channel holds; anything else
// there (the work may have written to its channel itself) is passed over.
Frames unframe(const std::string& channel, const std::string& token) {
    Frames found;
    const std::string start = token + ":";
    size_t framed = 0;
    for (size_t at = channel.find(start); at != std::string::npos; at = channel.find(start, at + 1)) {
        size_t position = at + start.size();
        const size_t kindEnd = channel.find(':', position);
        if (kindEnd == std::string::npos || kindEnd - position > 8) continue;
        const std::string kind = channel.substr(position, kindEnd - position);
        position = kindEnd + 1;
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
        if (!number(reportLimit, length) || position >= channel.size() || channel[position++] != ':') continue;
        if (!number(uint64_t(1) << 60, micros) || position >= channel.size() || channel[position++] != '\n') continue;
        if (channel.size() - position < length) continue;
        const std::string body = channel.substr(position, size_t(length));
        framed += position + size_t(length) - at;
        if (kind == "report" && !found.reported) {
            found.reported = true;
            found.report = body;
            found.workSeconds = double(micros) / 1e6;
        } else if (kind == "fault") {
            found.faultPlace = body;
        } else if (kind == "memory") {
            found.outOfMemory = true;
        }
    }
    found.stray = channel.size() - std::min(framed, channel.size());
    return found;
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

// The report channel: what came, up to the longest report and its notes.
struct Channel {
    std::string text;
    void add(const char* bytes, size_t count) {
        const size_t limit = 2 * reportLimit;
        text.append(bytes, std::min(count, limit - std::min(limit, text.size())));
    }
};

// How the child ended, as far as it has.
struct Exit {
    enum State { running, exited, signalled, stopped } state = running;
    uint32_t code = 0;
};

// The time the work began, for its report.
Clock::time_point workStart;

// Each platform's part is a class Child: start() starts the child, pump()
// waits on it a little and takes what it wrote, drain() takes the rest,
// endProcess(), reap() and endTree() end it and what it started. The loop in
// run() that drives it is the same on every platform.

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

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset(HANDLE h = nullptr) {
        if (value) CloseHandle(value);
        value = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
};

// One overlapped transfer on the report pipe, finished before it returns:
// the pipe is opened for overlapped use so that connecting can be waited on.
bool transfer(HANDLE pipe, bool reading, void* bytes, DWORD count, DWORD& done) {
    OVERLAPPED overlapped{};
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    overlapped.hEvent = event.value;
    done = 0;
    const BOOL now =
        reading ? ReadFile(pipe, bytes, count, &done, &overlapped) : WriteFile(pipe, bytes, count, &done, &overlapped);
    if (now) return GetOverlappedResult(pipe, &overlapped, &done, FALSE) || done > 0;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    // It holds that many bytes, or has room for them: this does not wait long.
    if (WaitForSingleObject(event.value, 1000) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &overlapped, &done, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe, &overlapped, &done, FALSE) != 0;
}

// What the pipe holds now, up to limit bytes, without waiting. Answers false
// once the pipe is closed.
template <class Sink>
bool drainPipe(HANDLE pipe, Sink& sink, size_t limit, bool overlapped) {
    char buffer[16384];
    size_t total = 0;
    while (total < limit) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        DWORD got = 0;
        const DWORD wanted = std::min<DWORD>(available, sizeof buffer);
        const bool read =
            overlapped ? transfer(pipe, true, buffer, wanted, got) : ReadFile(pipe, buffer, wanted, &got, nullptr);
        if (!read || got == 0) return false;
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

// This program's own file, wide: its name may hold what no ANSI code page can.
std::wstring ownProgram() {
    std::vector<wchar_t> program(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
        if (length == 0) return L"";
        if (length < program.size()) return std::wstring(program.data(), length);
        if (program.size() >= 32768) return L"";
        program.resize(program.size() * 2);
    }
}

// The memory a process has taken, in bytes: what it committed, or where that
// is not counted (Wine), what it touched.
size_t committed(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!K32GetProcessMemoryInfo(process, &counters, sizeof counters)) return 0;
    return std::max(counters.PagefileUsage, counters.WorkingSetSize);
}

class Child {
public:
    Exit exit;

    std::string start(const Task& task, const Limits& limits, const std::string& token) {
        token_ = token;
        memoryBytes_ = size_t(limits.memoryMegabytes) << 20;
        const std::wstring program = ownProgram();
        if (program.empty()) return "cannot find this program's own file";

        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE outputRead = nullptr, outputWrite = nullptr;
        if (!CreatePipe(&outputRead, &outputWrite, &inheritable, 65536)) return "cannot make a pipe";
        outputRead_.reset(outputRead);
        Handle outputWriteEnd(outputWrite);
        SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
        Handle nothingToRead(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                         OPEN_EXISTING, 0, nullptr));

        // The report pipe is not inherited: the child connects to it by
        // name, and only the child's own connection is served.
        const std::string name = "\\\\.\\pipe\\semhost-" + std::to_string(GetCurrentProcessId()) + "-" + drawToken();
        reports_.reset(CreateNamedPipeW(
            widePath(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr));
        if (!reports_.value) return "cannot make the report pipe (error " + std::to_string(GetLastError()) + ")";
        connectEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!connectEvent_.value || !listen()) return "cannot wait on the report pipe";

        std::string commandLine = quoteArgument(utf8Text(program.c_str(), static_cast<int>(program.size())));
        for (const std::string& argument : task.arguments) commandLine += " " + quoteArgument(argument);
        commandLine += std::string(" ") + childOption + " " + name;
        std::wstring line = widePath(commandLine);

        // A job of its own for each child: whatever it starts is ended with
        // it, and with this program should this program be ended first.
        job_.reset(CreateJobObjectW(nullptr, nullptr));
        if (job_.value) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION jobLimits{};
            jobLimits.BasicLimitInformation.LimitFlags =
                JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
            if (memoryBytes_) {
                jobLimits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
                jobLimits.ProcessMemoryLimit = memoryBytes_;
            }
            SetInformationJobObject(job_.value, JobObjectExtendedLimitInformation, &jobLimits, sizeof jobLimits);
        }

        // Only the child's own handles are inherited.
        std::vector<HANDLE> inherited = {outputWrite};
        if (nothingToRead.value) inherited.push_back(nothingToRead.value);
        STARTUPINFOEXW startup{};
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
        if (!started) return "cannot start the child process (error " + std::to_string(GetLastError()) + ")";
        process_.reset(child.hProcess);
        childId_ = child.dwProcessId;
        inJob_ = job_.value && AssignProcessToJobObject(job_.value, child.hProcess);
        ResumeThread(child.hThread);
        CloseHandle(child.hThread);
        return "";
    }

    bool pump(long long milliseconds, Collected& output, Channel& channel) {
        if (!connected_ && WaitForSingleObject(connectEvent_.value, 0) == WAIT_OBJECT_0) accept();
        if (outputOpen_) outputOpen_ = drainPipe(outputRead_.value, output, drainLimit, false);
        if (connected_ && reportOpen_) reportOpen_ = drainPipe(reports_.value, channel, drainLimit, true);
        // Pipes cannot be waited on: look again now and then.
        HANDLE waited[2] = {process_.value, connectEvent_.value};
        const DWORD count = connected_ ? 1 : 2;
        const DWORD woke =
            WaitForMultipleObjects(count, waited, FALSE, static_cast<DWORD>(std::min<long long>(milliseconds, 5)));
        if (woke != WAIT_OBJECT_0) return false;
        DWORD status = 0;
        GetExitCodeProcess(process_.value, &status);
        exit.code = status;
        exit.state = status >= 0xC0000000u ? Exit::signalled : Exit::exited;
        return true;
    }

    // The job may not enforce its limit (Wine does not): the child is looked
    // at too, and ended at the bound.
    bool overMemory() const { return memoryBytes_ && committed(process_.value) > memoryBytes_; }

    // Whether the child came near its bound, as the job counted.
    bool nearMemoryBound() const {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION used{};
        if (!memoryBytes_ || !inJob_ ||
            !QueryInformationJobObject(job_.value, JobObjectExtendedLimitInformation, &used, sizeof used, nullptr))
            return false;
        return used.PeakProcessMemoryUsed >= memoryBytes_ / 4 * 3;
    }

    void drain(Collected& output, Channel& channel) {
        if (!connected_ && WaitForSingleObject(connectEvent_.value, 0) == WAIT_OBJECT_0) accept();
        if (outputOpen_) drainPipe(outputRead_.value, output, drainLimit, false);
        if (connected_ && reportOpen_) drainPipe(reports_.value, channel, drainLimit, true);
    }

    // The child ends of itself once it has reported; the job is its tree.
    static constexpr bool holdsAfterReport = false;
    void release() {}

    void endProcess() { TerminateProcess(process_.value, 1); }

    void reap() { WaitForSingleObject(process_.value, 5000); }

    int endTree() {
        if (!inJob_) return 0;
        const int left = static_cast<int>(activeProcesses(job_.value));
        TerminateJobObject(job_.value, 1);
        const auto until = Clock::now() + strayGrace;
        while (activeProcesses(job_.value) > 0 && Clock::now() < until) Sleep(1);
        return left;
    }

private:
    bool listen() {
        ResetEvent(connectEvent_.value);
        connecting_ = OVERLAPPED{};
        connecting_.hEvent = connectEvent_.value;
        if (ConnectNamedPipe(reports_.value, &connecting_)) return true;
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) SetEvent(connectEvent_.value);
        return error == ERROR_IO_PENDING || error == ERROR_PIPE_CONNECTED;
    }

    // A client connected: served when it is the child, else sent away.
    void accept() {
        ULONG client = 0;
        if (GetNamedPipeClientProcessId(reports_.value, &client) && client == childId_) {
            connected_ = true;
            // The child's memory bound too: Wine's job keeps none to be asked.
            const std::string line = token_ + " " + std::to_string(memoryBytes_) + "\n";
            DWORD written = 0;
            transfer(reports_.value, false, const_cast<char*>(line.data()), static_cast<DWORD>(line.size()), written);
            return;
        }
        DisconnectNamedPipe(reports_.value);
        if (!listen()) reportOpen_ = false;
    }

    std::string token_;
    size_t memoryBytes_ = 0;
    Handle outputRead_, reports_, connectEvent_, job_, process_;
    OVERLAPPED connecting_{};
    DWORD childId_ = 0;
    bool inJob_ = false, connected_ = false, outputOpen_ = true, reportOpen_ = true;
};

// In the child: the report pipe, the run's token and its memory bound, for
// endForFault.
HANDLE childReports = nullptr;
char childToken[40] = "";
size_t childMemoryBytes = 0;

void sendNote(const char* kind, const char* body) {
    if (!childReports) return;
    char buffer[512];
    const size_t length = noteFrame(buffer, sizeof buffer, childToken, kind, body);
    DWORD written = 0;
    WriteFile(childReports, buffer, static_cast<DWORD>(length), &written, nullptr);
}

// A fault in the work ends the child with the exception's code, without a
// dialog or a debugger.
LONG WINAPI endWithExceptionCode(EXCEPTION_POINTERS* exception) {
    endForFault(exception->ExceptionRecord->ExceptionCode, exception->ExceptionRecord->ExceptionAddress);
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

// The same for the report socket, keeping only what the process sender sent:
// the kernel tells who wrote each message.
bool drainReports(int descriptor, Channel& sink, pid_t sender, size_t limit) {
    char buffer[16384];
    size_t total = 0;
    while (total < limit) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(descriptor, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got > 0) {
            total += static_cast<size_t>(got);
            bool fromSender = false;
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) continue;
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                fromSender = credentials.pid == sender;
            }
            if (fromSender) sink.add(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

struct Process {
    pid_t id, parent;
    bool ended;  // a zombie, waiting to be reaped
};

// Every process below this one, the ended ones too.
std::vector<Process> descendants() {
    std::vector<Process> all, found;
#ifdef __linux__
    DIR* processes = opendir("/proc");
    if (!processes) return found;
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
        // "pid (name) state ppid ...": the name may hold anything.
        const char* after = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0;
        if (!after || std::sscanf(after + 1, " %c %ld", &state, &parent) != 2) continue;
        all.push_back(
            {static_cast<pid_t>(std::atol(entry->d_name)), static_cast<pid_t>(parent), state == 'Z' || state == 'X'});
    }
    closedir(processes);
#endif
    std::set<pid_t> below = {getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (const Process& process : all)
            if (below.count(process.parent) && below.insert(process.id).second) {
                found.push_back(process);
                grew = true;
            }
    }
    return found;
}

int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// In the child, for its fault handler: where it reports, the run's token and
// its memory bound.
constexpr int childReports = 3;
pid_t childId = 0;
char childToken[40] = "";
size_t childMemoryBytes = 0;

void sendNote(const char* kind, const char* body) {
    char buffer[512];
    const size_t length = noteFrame(buffer, sizeof buffer, childToken, kind, body);
    ssize_t sent = send(childReports, buffer, length, MSG_NOSIGNAL);
    (void)sent;
}

// Whether this process came near its memory bound: the allocation that
// failed at the bound was some fraction of it.
bool nearMemoryBound() {
    if (!childMemoryBytes) return false;
    char status[4096];
    const int file = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    const ssize_t got = read(file, status, sizeof status - 1);
    close(file);
    if (got <= 0) return false;
    status[got] = '\0';
    const char* peak = std::strstr(status, "VmPeak:");
    if (!peak) return false;
    const unsigned long long kilobytes = std::strtoull(peak + 7, nullptr, 10);
    return kilobytes * 1024 >= childMemoryBytes / 4 * 3;
}

const void* faultAddress(void* context) {
    const auto* state = static_cast<const ucontext_t*>(context);
    (void)state;
#if defined(__linux__) && defined(__x86_64__)
    return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__i386__)
    return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_EIP]);
#elif defined(__linux__) && defined(__aarch64__)
    return reinterpret_cast<const void*>(state->uc_mcontext.pc);
#else
    return nullptr;
#endif
}

// Tells the parent where the fault was and whether memory ran out, then lets
// the signal end the process as it would have.
void onFault(int number, siginfo_t*, void* context) {
    char place[300] = "";
    Dl_info found{};
    const void* address = faultAddress(context);
    if (address && dladdr(address, &found) && found.dli_fname && *found.dli_fname && found.dli_fbase) {
        const char* name = std::strrchr(found.dli_fname, '/');
        std::snprintf(
            place, sizeof place, "%s+0x%lx", name ? name + 1 : found.dli_fname,
            static_cast<unsigned long>(static_cast<const char*>(address) - static_cast<const char*>(found.dli_fbase)));
    }
    sendNote("fault", place);
    if (nearMemoryBound()) sendNote("memory", "");
    // The handler is gone (SA_RESETHAND) and the signal blocked until it
    // returns; then it ends the process.
    raise(number);
}

#ifdef __linux__
// The parent process of pid, or 0 once it has none we can read; only what a
// signal handler may call.
pid_t parentOf(const char* pid) {
    char path[64] = "/proc/";
    size_t length = 6;
    for (const char* c = pid; *c && length < 50; ++c) path[length++] = *c;
    std::memcpy(path + length, "/stat", 6);
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char stat[512];
    const ssize_t got = read(file, stat, sizeof stat - 1);
    close(file);
    if (got <= 0) return 0;
    // "pid (name) state ppid ...": the name may hold anything.
    const char* after = nullptr;
    for (ssize_t i = 0; i < got; ++i)
        if (stat[i] == ')') after = stat + i;
    if (!after || after + 4 >= stat + got) return 0;
    pid_t parent = 0;
    for (const char* c = after + 4; c < stat + got && *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
    return parent;
}

// This program has ended without ending the child's tree: the child, which
// is the subreaper of everything it started, ends all of it and then itself.
// Only calls that a signal handler may make.
void endOwnTree(int) {
    struct Entry {
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    const pid_t self = getpid();
    for (int round = 0; round < 10000; ++round) {
        bool any = false;
        const int directory = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) break;
        alignas(8) char entries[16384];
        for (long got; (got = syscall(SYS_getdents64, directory, entries, sizeof entries)) > 0;) {
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const Entry*>(entries + at);
                at += entry->length;
                if (entry->name[0] < '0' || entry->name[0] > '9') continue;
                if (parentOf(entry->name) != self) continue;
                pid_t pid = 0;
                for (const char* c = entry->name; *c; ++c) pid = pid * 10 + (*c - '0');
                kill(pid, SIGKILL);
                any = true;
            }
        }
        close(directory);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        if (!any) break;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    signal(SIGKILL, SIG_DFL);
    raise(SIGKILL);
}
#endif

void closeAllFrom(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
    rlimit open{};
    const rlim_t last = getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY
                            ? std::min<rlim_t>(open.rlim_cur, 1 << 20)
                            : 1 << 16;
    for (rlim_t descriptor = rlim_t(first); descriptor < last; ++descriptor) close(static_cast<int>(descriptor));
}

// The fork, before the work: a process group of its own, ended with its
// parent and ending its tree then, the default signal actions but for a fault
// handler that tells where,
// standard input on the null device, stdout and stderr on outputWrite, the
// report channel on descriptor 3 and no other descriptor, and its memory bound.
void becomeChild(pid_t parent, int outputWrite, int reportWrite, const std::string& token, const Limits& limits) {
    setpgid(0, 0);
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);
#ifdef __linux__
    // Should this program be ended first, the child ends what it started
    // (orphans come back to it) and then itself.
    const int orphaned = SIGRTMIN + 3;
    struct sigaction ending {};
    ending.sa_handler = endOwnTree;
    sigfillset(&ending.sa_mask);
    sigaction(orphaned, &ending, nullptr);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_PDEATHSIG, orphaned);
#endif
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (getppid() != parent) _exit(70);  // the parent is gone already

    const int output = fcntl(outputWrite, F_DUPFD, 10);
    const int reports = fcntl(reportWrite, F_DUPFD, 10);
    const int nothing = open("/dev/null", O_RDONLY);
    if (output < 0 || reports < 0 || nothing < 0) _exit(70);
    dup2(nothing, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    dup2(reports, childReports);
    closeAllFrom(childReports + 1);

    std::snprintf(childToken, sizeof childToken, "%s", token.c_str());
    childId = getpid();
#ifndef SANDBOX_SANITIZED
    // A sanitizer's shadow memory is address space far beyond any bound.
    if (limits.memoryMegabytes > 0) {
        childMemoryBytes = size_t(limits.memoryMegabytes) << 20;
        const rlimit bound{childMemoryBytes, childMemoryBytes};
        setrlimit(RLIMIT_AS, &bound);
    }
#else
    (void)limits;
#endif
    static char alternateStack[64 * 1024];
    const stack_t stack{alternateStack, 0, sizeof alternateStack};
    sigaltstack(&stack, nullptr);
    struct sigaction handler {};
    handler.sa_sigaction = onFault;
    handler.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&handler.sa_mask);
    for (int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) sigaction(number, &handler, nullptr);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

[[noreturn]] void serveHere(const Work& work) {
    struct stat channel {};
    if (fstat(childReports, &channel) != 0) _exit(lostChannelStatus);
    std::string report;
    workStart = Clock::now();
    try {
        report = work();
    } catch (const std::bad_alloc&) {
        if (nearMemoryBound()) sendNote("memory", "");
        std::fprintf(stderr, "internal error: out of memory\n");
        std::fflush(stderr);
        _exit(70);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "internal error: %s\n", error.what());
        std::fflush(stderr);
        _exit(70);
    } catch (...) {
        std::fprintf(stderr, "internal error\n");
        std::fflush(stderr);
        _exit(70);
    }
    const Clock::duration took = Clock::now() - workStart;
    std::fflush(stdout);
    std::fflush(stderr);
    // The work may have closed the channel, or put another file in its place.
    struct stat now {};
    if (fstat(childReports, &now) != 0 || !sameFile(now, channel)) _exit(lostChannelStatus);
    const std::string framed = frame(childToken, "report", report, took);
    for (size_t written = 0; written < framed.size();) {
        const ssize_t sent = send(childReports, framed.data() + written, framed.size() - written, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) _exit(lostChannelStatus);
        written += static_cast<size_t>(sent);
    }
    // Until the parent has ended what the work started; a copy that the work
    // forked does not count, and need not wait.
    if (getpid() == childId) {
        char released = 0;
        ssize_t got = 0;
        while ((got = recv(childReports, &released, 1, 0)) < 0 && errno == EINTR) {}
        // The parent is gone, its end of the channel closed before the
        // signal of its death arrives.
#ifdef __linux__
        if (got != 1) endOwnTree(0);
#endif
    }
    // No exit handlers: they belong to the parent, and the work's libraries
    // may be broken.
    _exit(0);
}

// The signal that asked this program to end while a child ran.
volatile sig_atomic_t endingSignal = 0;
extern "C" void noteEndingSignal(int number) { endingSignal = number; }

class Child {
public:
    Exit exit;

    ~Child() {
        for (int descriptor : {output_, reports_, exitNotice_})
            if (descriptor >= 0) close(descriptor);
    }

    std::string start(const Task& task, const Limits& limits, const std::string& token) {
#ifdef __linux__
        // What a child leaves behind comes back to us, to be ended and reaped.
        static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        (void)subreaper;
#endif
        // Processes below us that were there before are none of the child's.
        for (const Process& process : descendants()) before_.insert(process.id);
        int output[2], reports[2];
        if (pipe2(output, O_CLOEXEC) != 0) return "cannot make a pipe";
        output_ = output[0];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reports) != 0) {
            close(output[1]);
            return "cannot make a socket pair";
        }
        reports_ = reports[0];
        const int passCredentials = 1;
        if (setsockopt(reports_, SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) != 0) {
            close(output[1]);
            close(reports[1]);
            return "cannot learn who writes the report socket";
        }
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) {
            close(output[1]);
            close(reports[1]);
            return "cannot fork";
        }
        if (pid_ == 0) {
            becomeChild(parent, output[1], reports[1], token, limits);
            serveHere(task.work);
        }
        // Either of us may come first; the group exists before anything is read.
        setpgid(pid_, pid_);
        close(output[1]);
        close(reports[1]);
        for (int descriptor : {output_, reports_}) fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
        exitNotice_ = openProcessDescriptor(pid_);
        return "";
    }

    bool pump(long long milliseconds, Collected& output, Channel& channel) {
        if (ended()) return true;
        pollfd watched[3];
        nfds_t count = 0;
        if (outputOpen_) watched[count++] = {output_, POLLIN, 0};
        if (reportOpen_) watched[count++] = {reports_, POLLIN, 0};
        if (exitNotice_ >= 0) watched[count++] = {exitNotice_, POLLIN, 0};
        // A stop gives no notice, and without an exit notice neither does an
        // ending: look again now and then.
        const long long wait = std::min<long long>(milliseconds, exitNotice_ >= 0 ? 50 : 5);
        if (poll(watched, count, static_cast<int>(wait)) < 0 && errno != EINTR) usleep(1000);
        drain(output, channel);
        return ended();
    }

    bool overMemory() const { return false; }
    bool nearMemoryBound() const { return false; }

    void drain(Collected& output, Channel& channel) {
        if (outputOpen_) outputOpen_ = drainDescriptor(output_, output, drainLimit);
        if (reportOpen_) reportOpen_ = drainReports(reports_, channel, pid_, drainLimit);
    }

    // Once it has reported, the child waits, the subreaper of its tree, until
    // that tree has been ended: should this program be ended meanwhile, the
    // child ends the tree itself.
    static constexpr bool holdsAfterReport = true;
    void release() { send(reports_, "\n", 1, MSG_NOSIGNAL); }

    void endProcess() { kill(pid_, SIGKILL); }

    // Waits a little for the child to end, then kills it.
    void reap() {
        for (int round = 0; round < 2 && !reaped_; ++round) {
            if (round == 1) endProcess();
            const auto until = Clock::now() + strayGrace;
            while (!ended(false) && Clock::now() < until) usleep(1000);
        }
    }

    // Ends every process below us that the child started, however it
    // detached; answers how many ran.
    int endTree() {
        std::set<pid_t> running;
        const auto until = Clock::now() + strayGrace;
        for (;;) {
            bool any = false;
            for (const Process& process : descendants()) {
                if (before_.count(process.id) || process.id == pid_) continue;
                if (!process.ended) {
                    running.insert(process.id);
                    kill(process.id, SIGKILL);
                }
                // Orphans come back to us; the rest their parents reap.
                if (process.parent == getpid()) {
                    waitpid(process.id, nullptr, WNOHANG);
                    any = true;
                }
                any = any || !process.ended;
            }
            if (!any || Clock::now() >= until) break;
            usleep(1000);
        }
#ifndef __linux__
        kill(-pid_, SIGKILL);
#endif
        return static_cast<int>(running.size());
    }

private:
    // Whether the child has ended, or with stops, stopped.
    bool ended(bool stops = true) {
        if (reaped_ || (stops && exit.state == Exit::stopped)) return true;
        int status = 0;
        const pid_t got = waitpid(pid_, &status, WNOHANG | (stops ? WUNTRACED : 0));
        if (got < 0 && errno == ECHILD) reaped_ = true;  // someone else's wait took it
        if (got != pid_) return reaped_;
        if (WIFSTOPPED(status)) {
            exit = {Exit::stopped, static_cast<uint32_t>(WSTOPSIG(status))};
        } else {
            reaped_ = true;
            exit = WIFSIGNALED(status) ? Exit{Exit::signalled, static_cast<uint32_t>(WTERMSIG(status))}
                                       : Exit{Exit::exited, static_cast<uint32_t>(WEXITSTATUS(status))};
        }
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1, reports_ = -1, exitNotice_ = -1;
    bool outputOpen_ = true, reportOpen_ = true, reaped_ = false;
    std::set<pid_t> before_;
};

// While a child runs, a request to end this program ends the child and its
// tree first; then the request takes its course.
class EndingSignals {
public:
    EndingSignals() {
        struct sigaction noting {};
        noting.sa_handler = noteEndingSignal;
        sigemptyset(&noting.sa_mask);
        for (size_t i = 0; i < std::size(numbers); ++i) sigaction(numbers[i], &noting, &previous[i]);
    }
    ~EndingSignals() {
        for (size_t i = 0; i < std::size(numbers); ++i) sigaction(numbers[i], &previous[i], nullptr);
        if (const int number = endingSignal) {
            endingSignal = 0;
            raise(number);
        }
    }

private:
    static constexpr int numbers[] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction previous[std::size(numbers)]{};
};

#endif

// Why a signal ended or stopped a process, as "signal 19 (SIGSTOP)".
std::string signalText(uint32_t number) {
    std::string text = "signal " + std::to_string(number);
#if !defined(_WIN32) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
    if (const char* name = sigabbrev_np(static_cast<int>(number))) text += std::string(" (SIG") + name + ")";
#endif
    return text;
}

}  // namespace

std::string Result::endingText() const {
    std::string text;
    const std::string when = reportedFirst ? " after reporting" : " before reporting";
    switch (ending) {
    case Ending::reported: return "";
    case Ending::exited: text = "exited with status " + std::to_string(code) + when; break;
    case Ending::crashed: {
#ifdef _WIN32
        char number[16];
        std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
        text = std::string("crashed (") + number + ")";
#else
        switch (code) {
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGTRAP:
        case SIGSYS: text = "crashed (signal " + std::to_string(code) + ")"; break;
        case SIGABRT: text = "aborted (signal " + std::to_string(code) + ")"; break;
        default: text = "ended by " + signalText(code); break;
        }
#endif
        if (!faultPlace.empty()) text += " at " + faultPlace;
        if (reportedFirst) text += when;
        break;
    }
    case Ending::stopped: text = "stopped by " + signalText(code); break;
    case Ending::lostReport: text = "closed its report channel"; break;
    case Ending::channelWritten:
        text =
            "wrote " + std::to_string(code) + (code == 1 ? " byte" : " bytes") + " of its own into its report channel";
        break;
    case Ending::timedOut: text = "timed out after " + std::to_string(timeoutSeconds) + " s"; break;
    case Ending::notStarted: return report.empty() ? "could not start" : report;
    }
    if (!outOfMemory) return text;
    const std::string bound = "ran out of its memory bound (" + std::to_string(memoryMegabytes) + " MB)";
    return ending == Ending::timedOut ? bound : bound + ": " + text;
}

Result run(const Task& task, const Limits& limits) {
    const Clock::time_point start = Clock::now();
    Result result;
    result.timeoutSeconds = limits.timeoutSeconds;
    result.memoryMegabytes = limits.memoryMegabytes;
#ifndef _WIN32
    const EndingSignals endingSignals;
#endif
    const std::string token = drawToken();
    Child child;
    const std::string error = child.start(task, limits, token);
    if (!error.empty()) {
        result.report = error;
        return result;
    }
    // Wait, take what it writes, until it ends, the deadline passes, it
    // reaches its memory bound, or this program is asked to end.
    Collected output(limits.outputKept);
    Channel channel;
    const auto deadline = start + std::chrono::seconds(limits.timeoutSeconds);
    bool ended = false, held = false;
    size_t looked = 0;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (child.pump(std::max<long long>(left, 0), output, channel)) {
            ended = true;
            break;
        }
        if (Child::holdsAfterReport && channel.text.size() != looked) {
            looked = channel.text.size();
            if (unframe(channel.text, token).reported) {
                held = ended = true;
                break;
            }
        }
        result.outOfMemory = child.overMemory();
#ifndef _WIN32
        if (endingSignal) break;
#endif
        if (result.outOfMemory || left <= 0) break;
    }
    result.seconds = secondsSince(start);
    // What the child wrote before it ended; its tree may still be writing.
    child.drain(output, channel);
    Exit exit = child.exit;
    int strays = 0;
    if (held) {
        // Its tree first, while the child still holds it; then it may end.
        strays = child.endTree();
        child.release();
        child.reap();
        exit = child.exit;
        // What came back to us as the child ended (a fork that the first
        // sweep cut short).
        strays += child.endTree();
    } else {
        // A child still running, or stopped, is killed by its id first:
        // whatever it did with its process group, that reaches it.
        if (exit.state == Exit::running || exit.state == Exit::stopped) child.endProcess();
        child.reap();
        strays = child.endTree();
    }
    if (ended) result.strayProcesses = strays;

    result.output = std::move(output.text);
    result.outputDropped = output.dropped;
    const Frames frames = unframe(channel.text, token);
    result.faultPlace = frames.faultPlace;
    result.outOfMemory = result.outOfMemory || frames.outOfMemory || child.nearMemoryBound();
    result.reportedFirst = frames.reported;
    if (frames.reported) {
        result.report = frames.report;
        result.workSeconds = frames.workSeconds;
    }
    result.code = exit.code;
    switch (exit.state) {
    case Exit::running: result.ending = Result::Ending::timedOut; break;
    case Exit::stopped: result.ending = Result::Ending::stopped; break;
    case Exit::signalled: result.ending = Result::Ending::crashed; break;
    case Exit::exited:
        if (frames.reported && exit.code == 0 && frames.stray) {
            result.ending = Result::Ending::channelWritten;
            result.code = static_cast<uint32_t>(std::min<uint64_t>(frames.stray, UINT32_MAX));
        } else if (frames.reported && exit.code == 0) {
            result.ending = Result::Ending::reported;
            result.outOfMemory = false;
        } else if (!frames.reported && exit.code == lostChannelStatus) {
            result.ending = Result::Ending::lostReport;
        } else {
            result.ending = Result::Ending::exited;
        }
        break;
    }
    // Only a report that the child followed by ending cleanly counts.
    if (result.ending != Result::Ending::reported) {
        result.unconfirmedReport = std::move(result.report);
        result.report.clear();
    }
    return result;
}

#ifdef _WIN32

void endForFault(uint32_t code, const void* address) {
    std::fflush(stdout);
    std::fflush(stderr);
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    DWORD length = 0;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module))
        length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        const wchar_t* name = path + length;
        while (name > path && name[-1] != L'\\' && name[-1] != L'/') --name;
        char place[300];
        std::snprintf(
            place, sizeof place, "%s+0x%lx", utf8Text(name).c_str(),
            static_cast<unsigned long>(static_cast<const char*>(address) - reinterpret_cast<const char*>(module)));
        sendNote("fault", place);
    }
    // Near its bound, by its own count (which, unlike the parent's look from
    // outside, is current under Wine).
    PROCESS_MEMORY_COUNTERS counters{};
    if (childMemoryBytes && K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) &&
        std::max(counters.PeakPagefileUsage, counters.PeakWorkingSetSize) >= childMemoryBytes / 4 * 3)
        sendNote("memory", "");
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}

#endif

void serveChild(const std::string& channel, const Work& work) {
#ifdef _WIN32
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endWithExceptionCode);
    // The parent serves our connection only, and then sends the token.
    const std::wstring name = widePath(channel);
    HANDLE reports = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 50 && reports == INVALID_HANDLE_VALUE; ++attempt) {
        reports = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (reports == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(name.c_str(), 100);
    }
    std::string token;
    char c = 0;
    DWORD got = 0;
    while (reports != INVALID_HANDLE_VALUE && token.size() < 64 && ReadFile(reports, &c, 1, &got, nullptr) &&
           got == 1 && c != '\n')
        token += c;
    if (reports == INVALID_HANDLE_VALUE || c != '\n') {
        std::fprintf(stderr, "semhost: %s: no report channel there\n", childOption);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 2);
    }
    childReports = reports;
    const size_t space = token.find(' ');
    if (space != std::string::npos) {
        childMemoryBytes = static_cast<size_t>(std::strtoull(token.c_str() + space + 1, nullptr, 10));
        token.resize(space);
    }
    std::snprintf(childToken, sizeof childToken, "%s", token.c_str());
    std::string report;
    workStart = Clock::now();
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
    const Clock::duration took = Clock::now() - workStart;
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string framed = frame(token, "report", report, took);
    for (size_t written = 0; written < framed.size();) {
        DWORD now = 0;
        if (!WriteFile(reports, framed.data() + written, static_cast<DWORD>(framed.size() - written), &now, nullptr) ||
            now == 0)
            TerminateProcess(GetCurrentProcess(), lostChannelStatus);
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
