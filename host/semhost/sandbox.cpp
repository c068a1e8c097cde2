/*
 * Runs a piece of work in a child process under limits and tells how it ended. The child sends its
 * report through a channel in frames that start with a random token; run collects the bytes, and
 * unframe picks the frames out again. serveWork is the child's side, doing the work and turning
 * exceptions into an exit status. In run the order matters: start, wait, drain, end the process
 * and its tree, and only then judge the ending from the exit state and frames together.
 */
#include "host/semhost/sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "host/semhost/sandbox_platform.h"

namespace semhost::sandbox {

const char* const childOption = "--sandbox-channel";

namespace detail {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Four 32-bit words at eight hex digits each make 32 characters, and the 33rd holds the
// terminating zero.
std::string drawToken() {
    uint32_t words[4] = {};
    randomWords(words);
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", words[0], words[1], words[2], words[3]);
    return text;
}

// The header gives the length of the body, so the body may hold newlines, colons or anything else.
// A body "abc" that took 2 ms becomes the token followed by ":report:3:2000", a newline and "abc".
std::string frame(const std::string& token, const char* kind, const std::string& body, Clock::duration took) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    return token + ":" + kind + ":" + std::to_string(body.size()) + ":" + std::to_string(micros) + "\n" + body;
}

// The layout of frame, but written into the caller's buffer without building a std::string, and
// with a time of 0. snprintf returns the length it wanted, so a cut text is capped at what the
// buffer holds; size must be at least 1, or size - 1 would wrap around.
size_t noteFrame(char* buffer, size_t size, const char* token, const char* kind, const char* body) {
    const int length = std::snprintf(buffer, size, "%s:%s:%zu:0\n%s", token, kind, std::strlen(body), body);
    return length < 0 ? 0 : std::min(size - 1, static_cast<size_t>(length));
}

namespace {

struct Frames {
    // Bytes in the channel that are in no frame of ours.
    uint64_t stray = 0;
    // The first report wins; later ones count as framed bytes but do not replace it. For faults it
    // is the last one that is kept.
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
    // A match that turns out not to be a whole frame is simply left, and the search goes on one
    // byte further. This also makes it usable on a channel still being filled: a half-arrived
    // frame is found by a later call.
    for (size_t at = channel.find(start); at != std::string::npos; at = channel.find(start, at + 1)) {
        size_t position = at + start.size();
        const size_t kindEnd = channel.find(':', position);
        if (kindEnd == std::string::npos || kindEnd - position > 8) continue;
        const std::string kind = channel.substr(position, kindEnd - position);
        position = kindEnd + 1;
        // Reads digits at position and moves past them. Stopping as soon as the limit is exceeded
        // keeps value from overflowing: even from 2^60, one more digit stays below 2^64. The digit
        // count ends long runs of leading zeros, and no digits at all is an error.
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
        // Counts from the token to the end of the body: 32 for the token, 15 for ":report:3:2000"
        // with its newline and 3 for "abc" make 50.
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
    // The search also looks inside bodies, so bytes could be counted twice; min keeps the unsigned
    // subtraction from wrapping.
    found.stray = channel.size() - std::min(framed, channel.size());
    return found;
}

// Ends the child with the status for internal errors. Flushed first, so the message is out before
// the process goes.
[[noreturn]] void failWork(const char* why) {
    if (why)
        std::fprintf(stderr, "internal error: %s\n", why);
    else
        std::fprintf(stderr, "internal error\n");
    std::fflush(stderr);
    endChild(internalErrorStatus);
}

}  // namespace

// Returns only if the work did; each exception ends the process in failWork, so took is set
// whenever the caller gets a report.
std::string serveWork(const Work& work, Clock::duration& took) {
    std::string report;
    const Clock::time_point start = Clock::now();
    try {
        report = work();
    } catch (const std::bad_alloc&) {
        // The note is sent only near the bound, because one oversized request can also throw
        // bad_alloc with plenty of memory left.
        if (nearOwnMemoryBound()) sendNote("memory", "");
        failWork("out of memory");
    } catch (const std::exception& error) {
        failWork(error.what());
    } catch (...) {
        failWork(nullptr);
    }
    took = Clock::now() - start;
    // Flushed before the report is handed back, so what the work printed does not wait in a
    // buffer.
    std::fflush(stdout);
    std::fflush(stderr);
    return report;
}

}  // namespace detail

using namespace detail;

// A phrase to follow the name of what was run, empty for a proper report. A crash mentions the
// report only if there was one, while an exit says either way.
std::string Result::endingText() const {
    std::string text;
    const std::string when = reportedFirst ? " after reporting" : " before reporting";
    switch (ending) {
    case Ending::reported: return "";
    case Ending::exited: text = "exited with status " + std::to_string(code) + when; break;
    case Ending::crashed: {
        text = crashText(code);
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
    // Returns at once, so the memory bound is not blamed for a child that never ran.
    case Ending::notStarted: return report.empty() ? "could not start" : report;
    }
    if (!outOfMemory) return text;
    const std::string bound = "ran out of its memory bound (" + std::to_string(memoryMegabytes) + " MB)";
    // A child cut off at its bound is in the timedOut state, where the bound alone tells the
    // story. Otherwise both are given, as in "ran out of its memory bound (512 MB): exited with
    // status 3 before reporting".
    return ending == Ending::timedOut ? bound : bound + ": " + text;
}

Result run(const Task& task, const Limits& limits) {
    const Clock::time_point start = Clock::now();
    Result result;
    result.timeoutSeconds = limits.timeoutSeconds;
    result.memoryMegabytes = limits.memoryMegabytes;
    // First, so that a request to end this program while the child runs is
    // held until the child and its tree have been ended.
    const std::unique_ptr<Child> started = makeChild();
    Child& child = *started;
    const std::string token = drawToken();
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
        // Rounded up, so that a remaining 0.4 ms waits 1 ms rather than 0, and 0 or less appears
        // only once the deadline is reached.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (child.pump(std::max<long long>(left, 0), output, channel)) {
            ended = true;
            break;
        }
        // A child that stays after reporting would otherwise be waited for until the deadline. The
        // channel is searched again only when it has grown.
        if (child.holdsAfterReport() && channel.text.size() != looked) {
            looked = channel.text.size();
            if (unframe(channel.text, token).reported) {
                held = ended = true;
                break;
            }
        }
        result.outOfMemory = child.overMemory();
        if (child.askedToEnd()) break;
        if (result.outOfMemory || left <= 0) break;
    }
    result.seconds = secondsSince(start);
    // What the child wrote before it ended; its tree may still be writing.
    child.drain(output, channel);
    // Copied before the child is killed below, so that our own kill is not taken for a crash. The
    // held branch copies it again, as there the child ends by itself.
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
    // If the loop gave up, processes still running in the tree are no sign of strays, so the count
    // is left alone.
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
    // Still running here means the loop gave up, be it for the deadline, the memory bound or a
    // request to end; outOfMemory tells the second apart.
    case Exit::running: result.ending = Result::Ending::timedOut; break;
    case Exit::stopped: result.ending = Result::Ending::stopped; break;
    case Exit::signalled: result.ending = Result::Ending::crashed; break;
    case Exit::exited:
        if (frames.reported && exit.code == 0 && frames.stray) {
            result.ending = Result::Ending::channelWritten;
            // For this ending code holds a number of bytes instead of an exit status, capped at
            // what 32 bits can hold.
            result.code = static_cast<uint32_t>(std::min<uint64_t>(frames.stray, UINT32_MAX));
        } else if (frames.reported && exit.code == 0) {
            result.ending = Result::Ending::reported;
            // Work that reported and ended cleanly did fit, even if it came near the bound.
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
        // Kept apart, so that report is filled only for a confirmed ending. The clear is needed
        // because a moved-from string has no certain content.
        result.unconfirmedReport = std::move(result.report);
        result.report.clear();
    }
    return result;
}

}  // namespace semhost::sandbox
