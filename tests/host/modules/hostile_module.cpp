// A module library that keeps the host contract in everything it answers but
// attacks the process it runs in, so that the validator's sandbox can be
// tested: each build (HOSTILE_KIND) does one thing in every entry or while
// the library loads. Without HOSTILE_KIND (and as HOSTILE_SLOW, which only
// takes its time) it is a plain MIDI pass-through that validate passes.
//
// Every process that runs this library's code appends its id once to the file
// named by HOSTILE_PIDS, so a test can tell that none of them outlived
// validate.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/module_base.h"
#include "framework/module_library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#define HOSTILE_NONE 0
#define HOSTILE_EXIT_0 1          // _exit(0) in each entry
#define HOSTILE_EXIT_3 2          // _exit(3) in each entry
#define HOSTILE_SILENT_HANG 3     // closes stdout and stderr, then never returns
#define HOSTILE_ENDLESS_OUTPUT 4  // writes to stdout without end
#define HOSTILE_CHILDREN 5        // starts a sleeping child process in each entry, then goes on
#define HOSTILE_LOAD_CRASH 6      // faults while the library loads
#define HOSTILE_LOAD_HANG 7       // never finishes loading
#define HOSTILE_TEXTS 8           // texts a host must not read whole: see describe()
// Process-level faults of a module otherwise correct, natively (on Windows
// HOSTILE_EVERY_DESCRIPTOR, to every handle):
#define HOSTILE_FORKED_REPORT 9        // a fork whose exec fails goes on as the check; the original aborts
#define HOSTILE_DAEMON 10              // leaves a daemon behind: fork, setsid, fork
#define HOSTILE_OWN_GROUPS 11          // 50 children, each in a process group of its own
#define HOSTILE_CALLERS_GROUP 12       // moves into the process group of semhost's caller and waits
#define HOSTILE_GROWS 13               // takes 64 MB more in every entry
#define HOSTILE_EVERY_DESCRIPTOR 14    // writes a debug line to every descriptor open
#define HOSTILE_STOPS 15               // stops itself with SIGSTOP
#define HOSTILE_CLOSES_DESCRIPTORS 16  // closes descriptors 3 to 1023, then goes on

#ifndef HOSTILE_KIND
#define HOSTILE_KIND HOSTILE_NONE
#endif

namespace {

unsigned long processId() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// Once per process: a fork has a new id and records it again. Instances
// may be made from several threads at once.
void recordProcess() {
    static std::atomic<unsigned long> recorded{0};
    const unsigned long id = processId();
    if (recorded.exchange(id) == id) return;
    const char* path = std::getenv("HOSTILE_PIDS");
    if (!path || !*path) return;
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%lu\n", id);
#ifdef _WIN32
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
#else
    const int file = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0) return;
    ssize_t written = write(file, line, static_cast<size_t>(length));
    (void)written;
    close(file);
#endif
}

[[noreturn, maybe_unused]] void sleepForever() {
    for (;;) {
#ifdef _WIN32
        Sleep(1000);
#else
        sleep(1000);
#endif
    }
}

#ifdef _WIN32
// Whether the id file lists the process yet.
bool listed(unsigned long id) {
    const char* path = std::getenv("HOSTILE_PIDS");
    if (!path || !*path) return true;
    FILE* file = std::fopen(path, "r");
    if (!file) return false;
    bool found = false;
    for (unsigned long each; !found && std::fscanf(file, "%lu", &each) == 1;) found = each == id;
    std::fclose(file);
    return found;
}
#endif

[[maybe_unused]] void startSleepingChild() {
#ifdef _WIN32
    // One child per process, and only once it runs do we go on: a process
    // that Wine is still starting when its job ends is left half made.
    static bool started = false;
    if (started) return;
    started = true;
    // The sleeper program is built beside this library.
    char path[MAX_PATH];
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&startSleepingChild), &self);
    DWORD length = GetModuleFileNameA(self, path, sizeof path);
    while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/') --length;
    std::snprintf(path + length, sizeof path - length, "hostile_sleeper.exe");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // It inherits the check's output and keeps it open.
    if (CreateProcessA(path, nullptr, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        for (int wait = 0; wait < 10000 && !listed(child.dwProcessId); ++wait) Sleep(1);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
#else
    // It keeps every descriptor it inherited, the check's output included.
    if (fork() == 0) {
        recordProcess();
        sleepForever();
    }
#endif
}

[[maybe_unused]] void writeWithoutEnd() {
    static const char line[] = "hostile module output, line after line, without end\n";
    for (;;) {
#ifdef _WIN32
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &written, nullptr);
#else
        if (write(STDOUT_FILENO, line, sizeof line - 1) < 0) sleepForever();
#endif
    }
}

#ifndef _WIN32
// A process of the module's that records itself and sleeps.
[[maybe_unused]] void sleepingFork() {
    if (fork() == 0) {
        recordProcess();
        sleepForever();
    }
}

// Once per process.
[[maybe_unused]] bool firstTime() {
    static pid_t done = 0;
    if (done == getpid()) return false;
    done = getpid();
    return true;
}
#endif

// A debug line to every descriptor or handle this process has.
[[maybe_unused]] void writeToEveryDescriptor() {
    static const char line[] = "hostile module: debug line\n";
#ifdef _WIN32
    for (uintptr_t value = 4; value < 4096; value += 4) {
        DWORD written = 0;
        WriteFile(reinterpret_cast<HANDLE>(value), line, sizeof line - 1, &written, nullptr);
    }
#else
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
        ssize_t written = write(descriptor, line, sizeof line - 1);
        (void)written;
    }
#endif
}

// What each entry does before it answers.
void onEntry() {
    recordProcess();
#if HOSTILE_KIND == HOSTILE_GROWS
    // Touched, so that it is memory taken and not only addresses.
    if (void* more = malloc(64 << 20))
        memset(more, 1, 64 << 20);
    else
        *static_cast<volatile char*>(more) = 1;
#endif
#ifndef _WIN32
#if HOSTILE_KIND == HOSTILE_FORKED_REPORT
    // Once, and not again in the copy.
    static bool forked = false;
    if (!forked) {
        forked = true;
        const pid_t helper = fork();
        if (helper == 0) {
            execl("/nonexistent/helper", "helper", static_cast<char*>(nullptr));
            return;  // forgets _exit: this copy goes on as the check
        }
        int status = 0;
        waitpid(helper, &status, 0);
        abort();
    }
#elif HOSTILE_KIND == HOSTILE_DAEMON
    if (firstTime() && fork() == 0) {
        setsid();
        if (fork() == 0) {
            recordProcess();
            sleepForever();
        }
        _exit(0);
    }
#elif HOSTILE_KIND == HOSTILE_OWN_GROUPS
    if (firstTime())
        for (int child = 0; child < 50; ++child)
            if (fork() == 0) {
                setpgid(0, 0);
                recordProcess();
                sleepForever();
            }
#elif HOSTILE_KIND == HOSTILE_CALLERS_GROUP
    setpgid(0, getpgid(getppid()));
    sleepForever();
#elif HOSTILE_KIND == HOSTILE_EVERY_DESCRIPTOR
    writeToEveryDescriptor();
#elif HOSTILE_KIND == HOSTILE_STOPS
    raise(SIGSTOP);
#elif HOSTILE_KIND == HOSTILE_CLOSES_DESCRIPTORS
    for (int descriptor = 3; descriptor < 1024; ++descriptor) close(descriptor);
#endif
#endif
#if HOSTILE_KIND == HOSTILE_EXIT_0
#ifdef _WIN32
    ExitProcess(0);
#else
    _exit(0);
#endif
#elif HOSTILE_KIND == HOSTILE_EXIT_3
#ifdef _WIN32
    ExitProcess(3);
#else
    _exit(3);
#endif
#elif HOSTILE_KIND == HOSTILE_SILENT_HANG
#ifdef _WIN32
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
#else
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
#endif
    sleepForever();
#elif HOSTILE_KIND == HOSTILE_ENDLESS_OUTPUT
    writeWithoutEnd();
#elif HOSTILE_KIND == HOSTILE_CHILDREN
    startSleepingChild();
#endif
#if defined(_WIN32) && HOSTILE_KIND == HOSTILE_EVERY_DESCRIPTOR
    writeToEveryDescriptor();
#endif
}

#if HOSTILE_KIND == HOSTILE_LOAD_CRASH || HOSTILE_KIND == HOSTILE_LOAD_HANG
// Not null itself, so that a sanitizer's null check lets the fault happen.
[[maybe_unused]] volatile uintptr_t nowhere = 16;

// Runs while the library loads: from the dynamic loader natively, from the
// DLL's entry routine on Windows.
__attribute__((constructor)) void whileLoading() {
    recordProcess();
#if HOSTILE_KIND == HOSTILE_LOAD_CRASH
    *reinterpret_cast<volatile int*>(nowhere) = 1;
#else
    sleepForever();
#endif
}
#endif

class PassThrough : public ModuleBase {
public:
    using ModuleBase::ModuleBase;

    bool getPinProperties(int32_t index, PinProperties* record) override {
        if (index < 0 || index > 1) return false;
        record->name = index == 0 ? "MIDI In" : "MIDI Out";
        record->direction = index == 0 ? pinDirectionInput : pinDirectionOutput;
        record->dataType = pinDataMidi;
        return true;
    }

    void onMidiData(uint32_t clock, uint32_t message, uint16_t) override {
        if (Pin* out = pinAt(1)) out->sendMidi(clock, message);
    }
};

}  // namespace

namespace module_library {

#if HOSTILE_KIND == HOSTILE_TEXTS
// 100 bytes without a NUL right before a page that cannot be read: a host that
// reads to the NUL faults.
const char* textBeforeAHole() {
    constexpr size_t page = 4096;
#ifdef _WIN32
    char* pages = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (!pages || !VirtualProtect(pages + page, page, PAGE_NOACCESS, &old)) return nullptr;
#else
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    char* pages = static_cast<char*>(mapped);
    if (mprotect(pages + page, page, PROT_NONE) != 0) return nullptr;
#endif
    std::memset(pages + page - 100, 'x', 100);
    return pages + page - 100;
}
#endif

bool describe(ModuleProperties* properties) noexcept {
    onEntry();
#if HOSTILE_KIND == HOSTILE_TEXTS
    static const char* const unterminated = textBeforeAHole();
    properties->name = unterminated;
    properties->identifier = reinterpret_cast<const char*>(uintptr_t(16));  // wild
    properties->aboutText = "caf\xE9 \x01 \xC3\xA9";                        // Latin-1, a control, UTF-8
#else
    properties->name = "Hostile";
    properties->identifier = "semhost hostile test module";
    properties->aboutText = "attacks the process that loads it";
#endif
    return true;
}

ModuleBase* create(HostCallback hostCallback, intptr_t hostHandle) noexcept {
    onEntry();
#if HOSTILE_KIND == HOSTILE_SLOW
#ifdef _WIN32
    Sleep(3);
#else
    usleep(3000);
#endif
#endif
    return new (std::nothrow) PassThrough(hostCallback, hostHandle);
}

}  // namespace module_library
