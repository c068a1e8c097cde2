// What each platform's sandbox provides to the common one. sandbox.cpp holds
// what every platform does alike: the frames of the report channel, the loop
// that waits on a child and judges how it ended, the child's running of its
// work; sandbox_posix.cpp (a fork, a Unix socket, the process tree under
// /proc) and sandbox_win32.cpp (this program started again, a named pipe, a
// job object) start, watch and end the child.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/semhost/sandbox.h"

namespace semhost::sandbox::detail {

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
// The status of a child whose work failed (threw) or that could not begin it.
constexpr int internalErrorStatus = 70;

// 128 random bits as hex. Drawn in the parent, so the work cannot know it
// before it runs.
std::string drawToken();
// Platform: the system's random source.
void randomWords(uint32_t (&words)[4]);

// What the child sends: "TOKEN:KIND:LENGTH:MICROSECONDS\n" and the body. A
// report's time is the work's own, as the child measured it; a note ("fault"
// with where, "memory") tells how the child is about to end.
std::string frame(const std::string& token, const char* kind, const std::string& body, Clock::duration took);
// The same from a fault, without allocating.
size_t noteFrame(char* buffer, size_t size, const char* token, const char* kind, const char* body);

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

// Each platform's child: start() starts it, pump() waits on it a little and
// takes what it wrote, drain() takes the rest, endProcess(), reap() and
// endTree() end it and what it started. The loop in run() that drives it is
// the same on every platform.
class Child {
public:
    virtual ~Child() = default;
    Exit exit;

    // Empty, or why no child could be started.
    virtual std::string start(const Task& task, const Limits& limits, const std::string& token) = 0;
    // Waits up to milliseconds; answers whether the child has ended (or stopped).
    virtual bool pump(long long milliseconds, Collected& output, Channel& channel) = 0;
    // Whether the child is past its memory bound now, as seen from outside.
    virtual bool overMemory() const = 0;
    // Whether it came near its bound, as the system counted.
    virtual bool nearMemoryBound() const = 0;
    virtual void drain(Collected& output, Channel& channel) = 0;
    // Whether a child that has reported waits for release() before it ends.
    virtual bool holdsAfterReport() const = 0;
    virtual void release() = 0;
    virtual void endProcess() = 0;
    virtual void reap() = 0;
    // Ends every process the child started; answers how many ran.
    virtual int endTree() = 0;
    // Whether this program was asked to end while the child ran.
    virtual bool askedToEnd() const = 0;
};

std::unique_ptr<Child> makeChild();

// "crashed (signal 11)", "aborted (signal 6)", "crashed (0xC0000005)": how
// the code of a child that a signal or an exception ended reads.
std::string crashText(uint32_t code);
// "signal 19 (SIGSTOP)".
std::string signalText(uint32_t number);

// In the child: runs the work and answers its report, with how long it took.
// A work that throws ends the child with internalErrorStatus, saying why on
// standard error (and, for memory, noting whether it was near its bound).
std::string serveWork(const Work& work, Clock::duration& took);
// Platform, in the child: ends the process at once, without exit handlers.
[[noreturn]] void endChild(int status);
// Platform, in the child: sends a note to the parent (only what a fault
// handler may call).
void sendNote(const char* kind, const char* body);
// Platform, in the child: whether its memory came near its bound, by its own
// count.
bool nearOwnMemoryBound();

}  // namespace semhost::sandbox::detail
