// Handles a module keeps across lives, counted through its own imports: the
// system's count of a process's handles is not there to read everywhere
// (under Wine it answers 0), but every handle the module opens and closes
// passes through an import of its own, as its allocations do.
#include <cstring>

#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/instruments/realtime.h"
#include "host/semhost/validate/support.h"

namespace semhost::validate {

namespace {

// The imports that close what others open; every other counted one that
// makes a handle or descriptor opens one.
const char* const closers[] = {"CloseHandle", "FindClose", "RegCloseKey", "FreeLibrary",
                               "close",       "fclose",    "closedir",    "dlclose"};
// Names are matched whole, so the A, W and Ex forms each need an entry. An import in neither list
// is not counted at all. A new way to open belongs here and its closer in the list above: with the
// closer alone, the extra closes would cancel out handles that were really kept.
const char* const openers[] = {"CreateEventA",
                               "CreateEventW",
                               "CreateEventExA",
                               "CreateEventExW",
                               "CreateMutexA",
                               "CreateMutexW",
                               "CreateMutexExA",
                               "CreateMutexExW",
                               "CreateSemaphoreA",
                               "CreateSemaphoreW",
                               "CreateSemaphoreExA",
                               "CreateSemaphoreExW",
                               "CreateWaitableTimerA",
                               "CreateWaitableTimerW",
                               "CreateFileMappingA",
                               "CreateFileMappingW",
                               "OpenEventA",
                               "OpenEventW",
                               "OpenMutexA",
                               "OpenMutexW",
                               "OpenProcess",
                               "OpenThread",
                               "CreateThread",
                               "_beginthreadex",
                               "DuplicateHandle",
                               "CreatePipe",
                               "CreateIoCompletionPort",
                               "CreateToolhelp32Snapshot",
                               "FindFirstFileA",
                               "FindFirstFileW",
                               "CreateFileA",
                               "CreateFileW",
                               "RegOpenKeyA",
                               "RegOpenKeyW",
                               "RegOpenKeyExA",
                               "RegOpenKeyExW",
                               "RegCreateKeyExA",
                               "RegCreateKeyExW",
                               "LoadLibraryA",
                               "LoadLibraryW",
                               "LoadLibraryExA",
                               "LoadLibraryExW",
                               "fopen",
                               "_wfopen",
                               "_open",
                               "_wopen",
                               "open",
                               "open64",
                               "openat",
                               "fopen64",
                               "socket",
                               "pipe",
                               "pipe2",
                               "dup",
                               "dup2",
                               "eventfd",
                               "timerfd_create",
                               "epoll_create",
                               "epoll_create1",
                               "opendir",
                               "dlopen",
                               "dlmopen"};

// Compares the text and not the pointers, since name is a std::string; the match is exact, case
// included. The length is passed along because the two lists differ in size.
bool among(const char* const* names, size_t count, const std::string& name) {
    for (size_t i = 0; i < count; ++i)
        if (name == names[i]) return true;
    return false;
}

}  // namespace

// Compares totals of calls and does not follow single handles, so it can tell how many were kept
// but not which. For that reason the text lists each counted import by name, to narrow the search.
std::string handlesAcrossLives(Context& context) {
    // An empty answer means the need is met. A module without MIDI pins goes through the same
    // lives without messages.
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    // Shared with the lambda by reference: a failed open leaves its text here, which ends the
    // counted loop and is then returned.
    std::string problem;
    const auto life = [&] {
        OpenInstance instance;
        if (!instance.open(context, problem)) return false;
        // Message 0 is 0x00400090 and message 1 is 0x00400190: from the low byte up, a note-on for
        // the first channel, key 0 or 1, velocity 64.
        if (midi)
            for (uint32_t message = 0; message < 2; ++message)
                instance.instance->deliverMidi(message, 0x00400090u + (message << 8));
        instance.instance->process();
        instance.close();
        return true;
    };
    // The first lives may open what every later one shares.
    for (int number = 0; number < 10; ++number)
        if (!life()) return problem;
    // Tied to the threshold below: with 100 lives a difference of 1 gives 1 * 100, which is not
    // under 100, so a single kept handle is already reported.
    const int lives = 100;
    std::string watchProblem;
    // The address of makeModule tells the counter which module's imports to watch. Calls are
    // counted while the lambda runs, which is why the warm-up lives come before it.
    const auto calls = realtime::countImportCalls(
        reinterpret_cast<const void*>(context.library->makeModule()),
        [&] {
            // The result of life is not needed here: problem turns non-empty on a failed open and
            // stops the loop.
            for (int number = 0; number < lives && problem.empty(); ++number) life();
        },
        watchProblem);
    if (!problem.empty()) return problem;
    // If the imports could not be watched there are no counts to judge, and the check reports
    // nothing. The open failure is returned before this, so it is not hidden.
    if (!watchProblem.empty()) return "";
    uint64_t opened = 0, closed = 0;
    std::string openedBy, closedBy;
    for (const auto& [name, count] : calls) {
        const std::string text = name + " " + std::to_string(count) + (count == 1 ? " time" : " times");
        if (among(closers, std::size(closers), name)) {
            closed += count;
            closedBy += (closedBy.empty() ? "" : ", ") + text;
        } else if (among(openers, std::size(openers), name)) {
            opened += count;
            openedBy += (openedBy.empty() ? "" : ", ") + text;
        }
    }
    // One kept in every hundredth life is a leak all the same.
    if (opened <= closed || (opened - closed) * 100 < uint64_t(lives)) return "";
    // Reached only when opened is above closed, so the unsigned subtraction cannot wrap. With 205
    // opened and 200 closed the text ends in "5 kept".
    return std::to_string(lives) + " lives opened " + std::to_string(opened) + " handles (" + openedBy +
           ") and closed " + std::to_string(closed) + (closedBy.empty() ? "" : " (" + closedBy + ")") +
           ", as the module's own imports show: " + std::to_string(opened - closed) + " kept";
}

}  // namespace semhost::validate
