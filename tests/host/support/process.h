// A built program started as a user starts it, without a shell in between:
// its arguments passed whole, its standard output and error kept in files,
// and what became of it. Every suite that starts semhost starts it here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <psapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#endif

namespace process {

struct Options {
    // Standard input from this file; empty: from /dev/null natively, and on
    // Windows this program's own (under Wine, validate on a module that
    // writes to every handle was seen to hang when its input was NUL).
    std::string in;
    // Where it starts; empty: where this program runs.
    std::string directory;
    // Added to this program's environment for it.
    std::vector<std::pair<std::string, std::string>> environment;
    // A file it gets open for writing beside its standard descriptors: as
    // descriptor 3 on POSIX, as an inherited handle on Windows.
    std::string extraFile;
    // Killed once it has run this long; Outcome::finished says it was not.
    int seconds = 300;
#ifndef _WIN32
    // The file mode creation mask it starts with; -1: this program's.
    int umask = -1;
    // Its largest file in bytes (RLIMIT_FSIZE) and address space (RLIMIT_AS); 0: no limit.
    unsigned long long fileSizeLimit = 0, addressSpaceLimit = 0;
    // A write past fileSizeLimit fails with EFBIG rather than ending it by SIGXFSZ.
    bool ignoreFileSizeSignal = false;
    // In a process group of its own, which is then its caller's.
    bool ownGroup = false;
    // Asked while it runs; a signal it answers is sent once.
    std::function<int()> signalWhen;
#endif

    static Options input(const std::string& file) {
        Options options;
        options.in = file;
        return options;
    }
    static Options startingIn(const std::string& directory) {
        Options options;
        options.directory = directory;
        return options;
    }
};

#ifdef _WIN32
// A job that holds the program and all it starts; what still runs in it
// ends when the last copy goes.
using Job = std::shared_ptr<void>;
#endif

struct Outcome {
    bool finished = false;
    // Its exit status; on POSIX 128 plus the signal that ended it.
    int status = -1;
    std::string out, err;
    // Its peak memory (natively with every child it waited for).
    double peakMegabytes = 0;
#ifdef _WIN32
    Job job;
#endif

    std::vector<uint8_t> outBytes() const { return std::vector<uint8_t>(out.begin(), out.end()); }
};

// A program's output as its lines, without their '\n'.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

inline std::string readFile(const std::string& path) {
#ifdef _WIN32
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
#else
    std::ifstream in(path, std::ios::binary);
#endif
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef _WIN32
inline std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return L"";
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring text(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), text.data(), length);
    return text;
}

// One argument of a command line as the C runtime splits it again.
inline std::wstring quoted(const std::wstring& argument) {
    std::wstring text = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    return text.append(backslashes * 2, L'\\') + L"\"";
}

inline HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

// program with arguments; its standard output and error go to the files
// "stdout" and "stderr" in files, a directory of the caller's ending in a
// separator.
inline Outcome run(const std::string& program, const std::vector<std::string>& arguments, const std::string& files,
                   const Options& options = {}) {
    Outcome run;
    const std::string outFile = files + "stdout", errFile = files + "stderr";
#ifdef _WIN32
    std::wstring line = quoted(wide(program));
    for (const std::string& argument : arguments) line += L" " + quoted(wide(argument));
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& [name, value] : options.environment) {
        char old[32768];
        const DWORD length = GetEnvironmentVariableA(name.c_str(), old, sizeof old);
        before.emplace_back(name, length ? std::string(old, length) : std::string(1, '\0'));
        SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput =
        options.in.empty() ? GetStdHandle(STD_INPUT_HANDLE) : inheritable(options.in, GENERIC_READ, OPEN_EXISTING);
    startup.hStdOutput = inheritable(outFile, GENERIC_WRITE, CREATE_ALWAYS);
    startup.hStdError = inheritable(errFile, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE extra =
        options.extraFile.empty() ? INVALID_HANDLE_VALUE : inheritable(options.extraFile, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job) {
        run.job = Job(job, [](void* handle) { CloseHandle(handle); });
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    PROCESS_INFORMATION child{};
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                       options.directory.empty() ? nullptr : wide(options.directory).c_str(), &startup, &child);
    if (!options.in.empty()) CloseHandle(startup.hStdInput);
    for (HANDLE handle : {startup.hStdOutput, startup.hStdError, extra})
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    for (const auto& [name, value] : before)
        SetEnvironmentVariableA(name.c_str(), value == std::string(1, '\0') ? nullptr : value.c_str());
    if (!started) {
        run.err = "cannot start " + program + ": error " + std::to_string(GetLastError());
        return run;
    }
    if (job) AssignProcessToJobObject(job, child.hProcess);
    ResumeThread(child.hThread);
    CloseHandle(child.hThread);
    // Wine forgets the counters of a process that has ended: read them while it runs.
    SIZE_T peak = 0;
    for (int waited = 0; waited < options.seconds * 100 && !run.finished; ++waited) {
        PROCESS_MEMORY_COUNTERS now{};
        if (GetProcessMemoryInfo(child.hProcess, &now, sizeof now))
            peak = std::max({peak, now.PeakWorkingSetSize, now.PeakPagefileUsage});
        run.finished = WaitForSingleObject(child.hProcess, 10) == WAIT_OBJECT_0;
    }
    if (!run.finished) TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    run.status = static_cast<int>(status);
    run.peakMegabytes = double(peak) / (1024 * 1024);
    CloseHandle(child.hProcess);
#else
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (options.ownGroup) setpgid(0, 0);
        for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
        if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
        if (options.fileSizeLimit) {
            const rlimit size{options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &size);
        }
        if (options.addressSpaceLimit) {
            const rlimit space{options.addressSpaceLimit, options.addressSpaceLimit};
            setrlimit(RLIMIT_AS, &space);
        }
        if (options.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
        const int in = open(options.in.empty() ? "/dev/null" : options.in.c_str(), O_RDONLY);
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        if (!options.extraFile.empty()) {
            const int extra = open(options.extraFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (extra < 0 || dup2(extra, 3) < 0) _exit(126);
        }
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) {
        run.err = "cannot start " + program;
        return run;
    }
    int status = 0;
    rusage usage{};
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    // Short naps at first: most runs take a few milliseconds.
    for (auto nap = std::chrono::microseconds(100); std::chrono::steady_clock::now() < deadline;
         nap = std::min(nap * 2, std::chrono::microseconds(10000))) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid) {
            run.finished = true;
            break;
        }
        if (options.signalWhen && !signalled)
            if (const int signal = options.signalWhen()) {
                kill(pid, signal);
                signalled = true;
            }
        std::this_thread::sleep_for(nap);
    }
    if (!run.finished) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Kilobytes, the peak of the program and of every child it waited for.
    run.peakMegabytes = double(usage.ru_maxrss) / 1024;
#endif
    run.out = readFile(outFile);
    run.err = readFile(errFile);
    return run;
}

}  // namespace process
