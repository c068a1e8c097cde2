// The sandbox on Windows: the child is this program started again, its
// report comes over a named pipe whose client's process id is checked when it
// connects, and a job object holds its tree and its memory bound.
#include <windows.h>
// After windows.h; its K32 calls are kernel32's own.
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "host/semhost/sandbox_platform.h"
#include "host/text/windows_text.h"

namespace semhost::sandbox {

namespace detail {

void randomWords(uint32_t (&words)[4]) {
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
}

namespace {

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

class WindowsChild final : public Child {
public:
    std::string start(const Task& task, const Limits& limits, const std::string& token) override {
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

    bool pump(long long milliseconds, Collected& output, Channel& channel) override {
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
    bool overMemory() const override { return memoryBytes_ && committed(process_.value) > memoryBytes_; }

    // Whether the child came near its bound, as the job counted.
    bool nearMemoryBound() const override {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION used{};
        if (!memoryBytes_ || !inJob_ ||
            !QueryInformationJobObject(job_.value, JobObjectExtendedLimitInformation, &used, sizeof used, nullptr))
            return false;
        return used.PeakProcessMemoryUsed >= memoryBytes_ / 4 * 3;
    }

    void drain(Collected& output, Channel& channel) override {
        if (!connected_ && WaitForSingleObject(connectEvent_.value, 0) == WAIT_OBJECT_0) accept();
        if (outputOpen_) drainPipe(outputRead_.value, output, drainLimit, false);
        if (connected_ && reportOpen_) drainPipe(reports_.value, channel, drainLimit, true);
    }

    // The child ends of itself once it has reported; the job is its tree.
    bool holdsAfterReport() const override { return false; }
    void release() override {}

    void endProcess() override { TerminateProcess(process_.value, 1); }

    void reap() override { WaitForSingleObject(process_.value, 5000); }

    // A request to end this program ends the job, and the child with it.
    bool askedToEnd() const override { return false; }

    int endTree() override {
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

}  // namespace

void sendNote(const char* kind, const char* body) {
    if (!childReports) return;
    char buffer[512];
    const size_t length = noteFrame(buffer, sizeof buffer, childToken, kind, body);
    DWORD written = 0;
    WriteFile(childReports, buffer, static_cast<DWORD>(length), &written, nullptr);
}

bool nearOwnMemoryBound() {
    // By its own count, which, unlike the parent's look from outside, is
    // current under Wine.
    PROCESS_MEMORY_COUNTERS counters{};
    return childMemoryBytes && K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) &&
           std::max(counters.PeakPagefileUsage, counters.PeakWorkingSetSize) >= childMemoryBytes / 4 * 3;
}

[[noreturn]] void endChild(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;) Sleep(INFINITE);
}

namespace {

// A fault in the work ends the child with the exception's code, without a
// dialog or a debugger.
LONG WINAPI endWithExceptionCode(EXCEPTION_POINTERS* exception) {
    endForFault(exception->ExceptionRecord->ExceptionCode, exception->ExceptionRecord->ExceptionAddress);
}

}  // namespace

std::unique_ptr<Child> makeChild() { return std::make_unique<WindowsChild>(); }

std::string crashText(uint32_t code) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
    return std::string("crashed (") + number + ")";
}

std::string signalText(uint32_t number) { return "signal " + std::to_string(number); }

}  // namespace detail

using namespace detail;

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
    if (nearOwnMemoryBound()) sendNote("memory", "");
    endChild(static_cast<int>(code));
}

void serveChild(const std::string& channel, const Work& work) {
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
    Clock::duration took{};
    const std::string report = serveWork(work, took);
    const std::string framed = frame(token, "report", report, took);
    for (size_t written = 0; written < framed.size();) {
        DWORD now = 0;
        if (!WriteFile(reports, framed.data() + written, static_cast<DWORD>(framed.size() - written), &now, nullptr) ||
            now == 0)
            endChild(lostChannelStatus);
        written += now;
    }
    // No exit handlers and no library detach: the work's libraries may be broken.
    endChild(0);
}

}  // namespace semhost::sandbox
