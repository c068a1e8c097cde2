// For tests that start processes: the process ids a file lists, and whether a
// process still runs.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace child_processes {

// One id a line.
inline std::vector<unsigned long> idsIn(const std::string& file) {
    std::vector<unsigned long> ids;
    std::ifstream in(file);
    for (unsigned long id; in >> id;) ids.push_back(id);
    return ids;
}

inline unsigned long ownId() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// Whether the process runs; one that has ended but not been reaped has not.
inline bool running(unsigned long id) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (!process) return false;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return !ended;
#else
    if (kill(static_cast<pid_t>(id), 0) != 0) return false;
    // Read by hand: a process that ends while it is read fails the read,
    // which a stream would throw for.
    char bytes[512];
    const int file = open(("/proc/" + std::to_string(id) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    const ssize_t got = read(file, bytes, sizeof bytes);
    close(file);
    if (got <= 0) return false;
    const std::string text(bytes, size_t(got));
    const size_t name = text.rfind(')');
    if (name == std::string::npos || name + 2 >= text.size()) return true;
    const char state = text[name + 2];
    return state != 'Z' && state != 'X';
#endif
}

inline std::vector<unsigned long> stillRunning(const std::vector<unsigned long>& ids) {
    std::vector<unsigned long> running;
    for (unsigned long id : ids)
        if (child_processes::running(id)) running.push_back(id);
    return running;
}

inline void sleepMilliseconds(unsigned milliseconds) {
#ifdef _WIN32
    Sleep(milliseconds);
#else
    usleep(milliseconds * 1000);
#endif
}

}  // namespace child_processes
