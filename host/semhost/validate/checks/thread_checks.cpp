// Instances on threads of their own: a host may drive each instance from a
// thread of its own, all at once, and need not drive an instance from the
// thread that made it. The contract asks only that calls into one instance
// do not overlap; an instance that keeps its state per thread, or shares
// scratch state with the others, sends otherwise than it does alone.
#include <atomic>
#include <thread>

#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/instruments/watch.h"
#include "host/semhost/validate/support.h"
#include "host/semhost/validate/threads.h"

namespace semhost::validate {

namespace {

constexpr int threadCount = 8;
constexpr int messageCount = 100;

// What one instance sends for each of its messages.
using Answers = std::vector<std::vector<SentMidi>>;

std::vector<uint32_t> messagesFor(uint32_t seed, int instance) {
    Random random(seed + uint32_t(instance) * 7919u);
    std::vector<uint32_t> words;
    for (int i = 0; i < messageCount; ++i) words.push_back(randomMessage(random));
    return words;
}

Answers drive(OpenInstance& instance, const std::vector<uint32_t>& words) {
    Answers answers;
    for (size_t i = 0; i < words.size(); ++i) {
        instance.host.clear();
        instance.instance->deliverMidi(uint32_t(i + 1), words[i]);
        instance.instance->process();
        answers.push_back(instance.host.sent());
    }
    instance.host.clear();
    return answers;
}

// Every thread waits until all have come.
class Gate {
public:
    explicit Gate(int count) : waiting_(count) {}
    void pass() {
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

// "sent 0x00403C90 at clock 7 on pin 1, sent ...", or "sent nothing".
std::string sentList(const std::vector<SentMidi>& sent) {
    if (sent.empty()) return "sent nothing";
    std::string text;
    for (size_t i = 0; i < sent.size() && i < 3; ++i) text += (i ? ", " : "") + sentText(sent[i]);
    if (sent.size() > 3) text += " and " + std::to_string(sent.size() - 3) + " more";
    return text;
}

}  // namespace

std::string instancesOnThreads(Context& context) {
    std::vector<std::vector<uint32_t>> words;
    std::vector<Answers> alone;
    for (int k = 0; k < threadCount; ++k) {
        words.push_back(messagesFor(context.seed, k));
        OpenInstance instance;
        std::string problem;
        if (!instance.open(context, problem)) return problem;
        alone.push_back(drive(instance, words.back()));
        instance.close();
    }
    // Instance k is made and opened on thread k, then driven and closed by
    // thread k + 1, all released together; the watch, which takes one call at
    // a time, rests meanwhile.
    std::vector<OpenInstance> instances(threadCount);
    std::vector<std::string> problems(threadCount);
    std::vector<Answers> together(threadCount);
    std::vector<char> opened(threadCount, 0);
    Gate made(threadCount), start(threadCount);
    pauseWatching();
    const bool ran = runThreads(threadCount, [&](int k) {
        opened[size_t(k)] = instances[size_t(k)].open(context, problems[size_t(k)]);
        made.pass();
        start.pass();
        const size_t driven = size_t((k + 1) % threadCount);
        if (!opened[driven]) return;
        together[driven] = drive(instances[driven], words[driven]);
        instances[driven].close();
    });
    resumeWatching();
    if (!ran) return "the check's own " + std::to_string(threadCount) + " threads could not start";
    for (int k = 0; k < threadCount; ++k)
        if (!problems[size_t(k)].empty()) return "on thread " + std::to_string(k + 1) + ": " + problems[size_t(k)];
    for (int k = 0; k < threadCount; ++k)
        for (size_t i = 0; i < alone[size_t(k)].size(); ++i) {
            const std::vector<SentMidi>& was = alone[size_t(k)][i];
            const std::vector<SentMidi>& is = together[size_t(k)][i];
            if (was == is) continue;
            return "instance " + std::to_string(k + 1) + ", made on thread " + std::to_string(k + 1) +
                   " and driven from thread " + std::to_string((k + 1) % threadCount + 1) + " while " +
                   std::to_string(threadCount - 1) + " others ran, answered " +
                   numberedMessage(i + 1, size_t(messageCount), words[size_t(k)][i], uint32_t(i + 1)) + " and " +
                   sentList(is) + "; alone on one thread it " + sentList(was);
        }
    return "";
}

}  // namespace semhost::validate
