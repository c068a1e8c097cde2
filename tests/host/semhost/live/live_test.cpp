// `semhost live` as a user runs it: the built program as a child process, on
// a JACK server of the test's own (the dummy backend, synchronous, a name of
// its own), between a sender and a receiver client of the test's that
// compare absolute frames. Every wait has a deadline that only a broken run
// reaches; no verdict depends on how fast the machine is.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t period = 128;

// A write to a pipe or a socket whose reader went away (semhost's input, a
// server's socket as it stops) is an error to see, not the end of the test.
const bool pipesQuiet = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();
// Only a broken run waits this long.
constexpr auto deadline = 120s;

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = deadline) {
    const Clock::time_point end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string uniqueName(const std::string& what) {
    static std::atomic<unsigned> count{0};
    std::random_device random;
    return "tavrel_" + what + "_" + std::to_string(getpid()) + "_" + std::to_string(++count) + "_" +
           std::to_string(random() % 100000);
}

// ---------------------------------------------------------------------------
// A JACK server of the test's own

class Server {
public:
    // timeout: how long, in ms, it waits for a late client before it throws it out.
    explicit Server(std::string log, int timeout = 30000)
        : name_(uniqueName("live")), log_(std::move(log)), timeout_(std::to_string(timeout)) {
        start();
    }
    ~Server() { stop(); }
    const std::string& name() const { return name_; }

    // JACK 1.9.21 runs at most 8 servers of a user at once, other runs' and
    // other checkouts' among them: a server that cannot start for that is
    // started again until one can, within the deadline.
    void start() {
        // Its probes' failures, while it starts, are no news.
        if (!getenv("LIVE_TEST_JACK_CHATTER")) jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        const Clock::time_point end = Clock::now() + deadline;
        while (!launch()) {
            ASSERT_LT(Clock::now(), end) << "jackd did not start; its log: " << log_;
            std::this_thread::sleep_for(200ms);
        }
    }

    // Stopped by its own handler, which frees its registry entry; one that
    // had to be killed, or died of a signal, is started and stopped once
    // more under its name to free it.
    void stop() {
        if (pid_ <= 0) return;
        const bool clean = end(SIGTERM);
        if (!clean) {
            start();
            if (pid_ > 0) end(SIGTERM);
        }
        pid_ = -1;
    }

private:
    // One jackd, until a client reaches it (true) or it ends.
    bool launch() {
        pid_ = fork();
        if (pid_ == 0) {
            const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            const int none = ::open("/dev/null", O_RDONLY);
            dup2(none, 0);
            // A client that vanished must not end it while it stops, and a
            // test that is killed takes it along, cleanly.
            signal(SIGPIPE, SIG_IGN);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            setenv("JACK_NO_START_SERVER", "1", 1);
            // A client late by seconds on a loaded machine waits for it
            // rather than being thrown out.
            execlp("jackd", "jackd", "-n", name_.c_str(), "-S", "-t", timeout_.c_str(), "-d", "dummy", "-r", "48000",
                   "-p", std::to_string(period).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return false;
        const bool up = eventually([&] {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            jack_status_t opened{};
            jack_client_t* probe = jack_client_open(
                (name_ + "_probe").c_str(), JackOptions(JackNoStartServer | JackServerName), &opened, name_.c_str());
            if (!probe) return false;
            jack_client_close(probe);
            return true;
        });
        return up && pid_ > 0;
    }

    bool end(int signal) {
        kill(pid_, signal);
        int status = 0;
        bool gone = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 30s);
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return gone && WIFEXITED(status);
    }

    std::string name_, log_, timeout_;
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// The test's clients: one sends at frames it chose, one records what arrives

struct Message {
    uint32_t frame;  // absolute, as JACK counts
    std::vector<uint8_t> bytes;
};

std::string text(const Message& message) {
    std::string out = std::to_string(message.frame) + ":";
    char hex[4];
    for (const uint8_t byte : message.bytes) {
        std::snprintf(hex, sizeof hex, " %02X", byte);
        out += hex;
    }
    return out;
}

std::vector<std::string> texts(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const Message& message : messages) out.push_back(text(message));
    return out;
}

class TestClient {
public:
    TestClient(const std::string& server, const std::string& name, bool sender) : sender_(sender) {
        jack_status_t status{};
        client_ = jack_client_open(name.c_str(), JackOptions(JackNoStartServer | JackServerName | JackUseExactName),
                                   &status, server.c_str());
        if (!client_) {
            std::fprintf(stderr, "client %s: status 0x%x\n", name.c_str(), unsigned(status));
            return;
        }
        port_ = jack_port_register(client_, sender ? "out" : "in", JACK_DEFAULT_MIDI_TYPE,
                                   sender ? JackPortIsOutput : JackPortIsInput, 0);
        if (!sender) received_.resize(1 << 18);
        jack_set_process_callback(client_, &TestClient::processOf, this);
        jack_activate(client_);
    }
    ~TestClient() {
        if (!client_) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    bool ok() const { return client_ && port_; }
    bool connected() const { return jack_port_connected(port_) > 0; }

    // Sends each message at base + its frame, base a little after now;
    // answers base once it is chosen.
    uint32_t send(std::vector<Message> relative) {
        // The callback is done with the last schedule once it says so.
        eventually([&] { return !going_.load(std::memory_order_acquire); });
        schedule_ = std::move(relative);
        done_.store(false);
        next_ = 0;
        base_.store(0);
        going_.store(true, std::memory_order_release);
        eventually([&] { return base_.load() != 0; });
        return base_.load();
    }
    bool allSent() const { return done_.load(std::memory_order_acquire); }

    std::size_t count() const { return count_.load(std::memory_order_acquire); }
    uint64_t periods() const { return periods_.load(std::memory_order_acquire); }
    std::vector<Message> received() const {
        std::vector<Message> out;
        const std::size_t n = count();
        for (std::size_t i = 0; i < n; ++i)
            out.push_back({received_[i].frame, {received_[i].bytes, received_[i].bytes + received_[i].size}});
        return out;
    }

private:
    struct Kept {
        uint32_t frame;
        uint8_t size;
        uint8_t bytes[32];
    };

    static int processOf(jack_nframes_t frames, void* self) { return static_cast<TestClient*>(self)->process(frames); }

    int process(jack_nframes_t frames) {
        void* buffer = jack_port_get_buffer(port_, frames);
        const uint32_t start = jack_last_frame_time(client_);
        if (sender_) {
            jack_midi_clear_buffer(buffer);
            if (!going_.load(std::memory_order_acquire)) return 0;
            if (base_.load() == 0) base_.store(start + 4 * frames);
            const uint32_t base = base_.load();
            while (next_ < schedule_.size() && base + schedule_[next_].frame - start < frames) {
                const Message& message = schedule_[next_++];
                jack_midi_event_write(buffer, base + message.frame - start, message.bytes.data(), message.bytes.size());
            }
            if (next_ == schedule_.size()) {
                done_.store(true, std::memory_order_release);
                going_.store(false, std::memory_order_release);
            }
            return 0;
        }
        const uint32_t events = jack_midi_get_event_count(buffer);
        std::size_t n = count_.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < events && n < received_.size(); ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0) continue;
            Kept& kept = received_[n++];
            kept.frame = start + event.time;
            kept.size = uint8_t(std::min<std::size_t>(event.size, sizeof kept.bytes));
            std::memcpy(kept.bytes, event.buffer, kept.size);
        }
        count_.store(n, std::memory_order_release);
        periods_.store(periods_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return 0;
    }

    bool sender_;
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::vector<Message> schedule_;
    std::size_t next_ = 0;
    std::atomic<bool> going_{false}, done_{false};
    std::atomic<uint32_t> base_{0};
    std::vector<Kept> received_;
    std::atomic<std::size_t> count_{0};
    std::atomic<uint64_t> periods_{0};
};

// ---------------------------------------------------------------------------
// semhost live as a child process

class LiveProcess {
public:
    LiveProcess(const std::string& server, std::vector<std::string> arguments,
                std::vector<std::pair<std::string, std::string>> environment = {}, const char* command = "live") {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (const int end : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(end);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            setenv("JACK_NO_START_SERVER", "1", 1);
            setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
            for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv = {const_cast<char*>(SEMHOST_PATH), const_cast<char*>(command)};
            for (std::string& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(SEMHOST_PATH, argv.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        input_ = in[1];
        readers_.emplace_back([this, fd = out[0]] { collect(fd, out_); });
        readers_.emplace_back([this, fd = err[0]] { collect(fd, err_); });
    }
    ~LiveProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        closeInput();
        for (std::thread& reader : readers_) reader.join();
    }

    void write(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size()));
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    void signal(int number) { kill(pid_, number); }

    // The n-th line of standard output (from 0), once it is there.
    std::optional<std::string> outLine(std::size_t n) {
        std::optional<std::string> line;
        eventually([&] {
            const std::lock_guard<std::mutex> hold(lock_);
            std::istringstream lines(out_);
            std::string each;
            for (std::size_t i = 0; std::getline(lines, each); ++i)
                if (i == n && lines.good()) {
                    line = each;
                    return true;
                }
            return exited_.load();
        });
        return line;
    }
    bool errSays(const std::string& what) {
        return eventually([&] {
            const std::lock_guard<std::mutex> hold(lock_);
            return err_.find(what) != std::string::npos;
        });
    }
    std::string out() {
        const std::lock_guard<std::mutex> hold(lock_);
        return out_;
    }
    std::string err() {
        const std::lock_guard<std::mutex> hold(lock_);
        return err_;
    }
    bool running() {
        int status = 0;
        if (exited_ || waitpid(pid_, &status, WNOHANG) != pid_) return !exited_;
        exited_ = true;
        status_ = status;
        return false;
    }
    // Its exit status; -1 when it did not end by the deadline (it is then killed).
    int wait() {
        if (!eventually([&] { return !running(); })) return -1;
        for (std::thread& reader : readers_) reader.join();
        readers_.clear();
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

private:
    void collect(int fd, std::string& into) {
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            const std::lock_guard<std::mutex> hold(lock_);
            into.append(buffer, std::size_t(got));
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int input_ = -1;
    std::atomic<bool> exited_{false};
    int status_ = 0;
    std::mutex lock_;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

// ---------------------------------------------------------------------------
// What Tavrel makes of a message, as its manual says

struct Mapping {
    int channel = -1, programIn = 5, programOut = 9;  // Any, 6, 10 as labelled
    std::array<uint8_t, 16> last{};                   // the last program in, by channel

    std::vector<uint8_t> apply(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> out = bytes;
        if (bytes.size() == 2 && (bytes[0] & 0xF0) == 0xC0) {
            const int ch = bytes[0] & 0x0F;
            last[std::size_t(ch)] = bytes[1];
            if (matches(ch, bytes[1])) out[1] = uint8_t(programOut);
        }
        return out;
    }
    bool matches(int ch, int program) const {
        return (channel == -1 || channel == ch) && (programIn == -1 || programIn == program);
    }
    std::vector<Message> resend(uint32_t frame) const {
        std::vector<Message> out;
        for (int ch = 0; ch < 16; ++ch) {
            const int program = last[std::size_t(ch)];
            out.push_back({frame, {uint8_t(0xC0 + ch), uint8_t(matches(ch, program) ? programOut : program)}});
        }
        return out;
    }
};

// A setting change and what it does to the mapping.
struct Setting {
    std::string line;
    int Mapping::*field;
    int value;
};

// Random channel traffic: notes, controllers, program changes (programs 5
// to 7, so that some match), pitch bends, and now and then a sysex or a
// real-time byte, several at a frame at times; sorted by frame.
std::vector<Message> traffic(std::size_t count, uint32_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Message> messages;
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t frame = random() % frames;
        const uint8_t ch = uint8_t(random() % 16);
        switch (random() % 8) {
        case 0:
        case 1:
            messages.push_back({frame, {uint8_t(0x90 | ch), uint8_t(random() % 128), uint8_t(1 + random() % 127)}});
            break;
        case 2: messages.push_back({frame, {uint8_t(0x80 | ch), uint8_t(random() % 128), 0}}); break;
        case 3:
        case 4: messages.push_back({frame, {uint8_t(0xC0 | ch), uint8_t(5 + random() % 3)}}); break;
        case 5:
            messages.push_back({frame, {uint8_t(0xB0 | ch), uint8_t(random() % 120), uint8_t(random() % 128)}});
            break;
        case 6:
            messages.push_back({frame, {uint8_t(0xE0 | ch), uint8_t(random() % 128), uint8_t(random() % 128)}});
            break;
        default:
            if (random() % 2)
                messages.push_back({frame, {0xF0, 0x7D, uint8_t(random() % 128), 0x01, 0x02, 0x03, 0xF7}});
            else
                messages.push_back({frame, {std::array<uint8_t, 6>{0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF}[random() % 6]}});
        }
    }
    std::stable_sort(messages.begin(), messages.end(),
                     [](const Message& a, const Message& b) { return a.frame < b.frame; });
    return messages;
}

// What must come back: each message sent at its absolute frame, mapped as
// the settings stood at that frame, and each change's resend at its frame,
// ahead of that frame's messages.
std::vector<Message> expected(const std::vector<Message>& sent, uint32_t base,
                              std::vector<std::pair<uint32_t, Setting>> changes, Mapping mapping = {}) {
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Message> out;
    std::size_t c = 0;
    for (const Message& message : sent) {
        const uint32_t frame = base + message.frame;
        for (; c < changes.size() && int32_t(changes[c].first - frame) <= 0; ++c) {
            mapping.*(changes[c].second.field) = changes[c].second.value;
            const std::vector<Message> resend = mapping.resend(changes[c].first);
            out.insert(out.end(), resend.begin(), resend.end());
        }
        out.push_back({frame, mapping.apply(message.bytes)});
    }
    for (; c < changes.size(); ++c) {
        mapping.*(changes[c].second.field) = changes[c].second.value;
        const std::vector<Message> resend = mapping.resend(changes[c].first);
        out.insert(out.end(), resend.begin(), resend.end());
    }
    return out;
}

class LiveTest : public ::testing::Test {
protected:
    scratch::Dir dir{"live"};
    std::optional<Server> server;
    std::optional<TestClient> sender, receiver;

    void SetUp() override {
        setenv("JACK_NO_START_SERVER", "1", 1);
        server.emplace(dir / "jackd.log");
        openClients();
    }
    void openClients() {
        sender.emplace(server->name(), senderName(), true);
        receiver.emplace(server->name(), receiverName(), false);
        ASSERT_TRUE(sender->ok() && receiver->ok());
    }
    void closeClients() {
        sender.reset();
        receiver.reset();
    }

    // JACK 1.9.21 keeps a client's socket under its name alone: clients of
    // one name on two servers at once, as parallel tests would have them,
    // take each other's. Every name here is the server's, made unique.
    std::string senderName() const { return server->name() + "_sender"; }
    std::string receiverName() const { return server->name() + "_receiver"; }
    std::vector<std::string> wiredTo(const std::string& module, std::vector<std::string> more) {
        std::vector<std::string> arguments = {module,
                                              "--name",
                                              server->name() + "_semhost",
                                              "--connect-in",
                                              senderName() + ":out",
                                              "--connect-out",
                                              "^" + receiverName() + ":in$"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }
    std::vector<std::string> wired(std::vector<std::string> more) { return wiredTo(TAVREL_MODULE_PATH, more); }
    void waitForWiring(LiveProcess& live) {
        ASSERT_TRUE(eventually([&] { return (sender->connected() && receiver->connected()) || !live.running(); }))
            << live.err();
        ASSERT_TRUE(live.running()) << live.err();
    }
    // Sends and waits until the count that must come back has.
    std::vector<Message> playThrough(const std::vector<Message>& messages, std::size_t back, uint32_t& base) {
        const std::size_t before = receiver->count();
        base = sender->send(messages);
        EXPECT_TRUE(eventually([&] { return receiver->count() >= before + back; }))
            << receiver->count() - before << " of " << back;
        std::vector<Message> all = receiver->received();
        return std::vector<Message>(all.begin() + std::ptrdiff_t(before), all.end());
    }
};

std::map<std::string, uint64_t> watchReport(const std::string& path) {
    std::map<std::string, uint64_t> counts;
    std::ifstream in(path);
    std::string name;
    uint64_t count = 0;
    while (in >> name >> count) counts[name] = count;
    return counts;
}

// A fixed table first (both ends of a period, several at one frame, sysex,
// real time, program changes that match and that do not), then random
// traffic: all back once, at their frames, mapped; SIGINT then ends it with
// status 0 and a summary that counted them.
TEST_F(LiveTest, EveryMessageComesBackAtItsFrameMapped) {
    LiveProcess live(server->name(),
                     wired({"--set", "Channel=Any", "--set", "Program In=6", "--set", "Program Out=10", "--json"}));
    waitForWiring(live);
    std::vector<Message> messages = {
        {0, {0xC3, 5}},         {0, {0xC3, 6}},        {0, {0x93, 60, 100}},
        {127, {0xF8}},          {128, {0xC0, 5}},      {129, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {300, {0xE5, 0, 64}},   {300, {0xFE}},         {300, {0xCF, 5}},
        {1000, {0xB1, 7, 100}}, {1001, {0x83, 60, 0}}, {1279, {0xF2, 0x10, 0x20}},
    };
    for (Message& message : traffic(3000, 48000, 7)) {
        message.frame += 2000;
        messages.push_back(message);
    }
    uint32_t base = 0;
    const std::vector<Message> back = playThrough(messages, messages.size(), base);
    EXPECT_EQ(texts(back), texts(expected(messages, base, {})));

    live.signal(SIGINT);
    EXPECT_EQ(live.wait(), 0) << live.err();
    const nlohmann::json summary = nlohmann::json::parse(live.out());
    EXPECT_EQ(summary["messagesIn"], messages.size());
    EXPECT_EQ(summary["messagesOut"], messages.size());
    EXPECT_EQ(summary["lost"], 0);
    EXPECT_EQ(summary["movedClocks"], 0);
}

// Changes from standard input while messages flow, and one --at: each
// confirmed with its frame, its resend there ahead of that frame's messages,
// the new mapping from that frame on. A bad line is one error line and
// playing goes on; end of input ends only the control channel.
TEST_F(LiveTest, ChangesWhilePlayingLandAtOneFrame) {
    LiveProcess live(server->name(), wired({"--set", "Channel=Any", "--set", "Program In=6", "--set", "Program Out=10",
                                            "--at", "0.5s:Program Out=50", "--json"}));
    waitForWiring(live);
    const std::vector<Setting> settings = {
        {"Program Out=20", &Mapping::programOut, 19},
        {"Program In = 7", &Mapping::programIn, 6},
        {"channel=3", &Mapping::channel, 2},
        {"Program In=Any", &Mapping::programIn, -1},
        {"Program Out=128", &Mapping::programOut, 127},
        {"Channel=Any", &Mapping::channel, -1},
    };
    // Wait for the --at to be made, so that every change of the test lands
    // while the traffic flows, or after it.
    const std::optional<std::string> atLine = live.outLine(0);
    ASSERT_TRUE(atLine) << live.err();
    const nlohmann::json at = nlohmann::json::parse(*atLine);
    ASSERT_EQ(at["from"], "--at \"0.5s:Program Out=50\"");
    EXPECT_EQ(at["resent"], 16);
    Mapping start;
    start.programOut = 49;
    ASSERT_TRUE(eventually([&] { return receiver->count() >= 16; }));  // its resend

    const std::vector<Message> messages = traffic(6000, 48000 * 3, 11);
    const std::size_t before = receiver->count();
    const uint32_t base = sender->send(messages);
    std::vector<std::pair<uint32_t, Setting>> changes;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        // Spread over the traffic as it comes back, not by the clock.
        ASSERT_TRUE(eventually([&] { return receiver->count() >= before + (i + 1) * messages.size() / 8; }));
        if (i == 2) live.write("Program Out=200");
        live.write(settings[i].line);
        const std::optional<std::string> line = live.outLine(i + 1);
        ASSERT_TRUE(line) << live.err();
        const nlohmann::json confirmation = nlohmann::json::parse(*line);
        EXPECT_EQ(confirmation["resent"], 16);
        EXPECT_EQ(confirmation["from"], "standard input: line " + std::to_string(i < 2 ? i + 1 : i + 2));
        changes.push_back({confirmation["frame"].get<uint32_t>(), settings[i]});
    }
    EXPECT_TRUE(live.errSays("semhost: standard input: line 3: pin \"Program Out\" has no label \"200\""));
    const std::size_t total = messages.size() + 16 * settings.size();
    ASSERT_TRUE(eventually([&] { return receiver->count() >= before + total; }));
    std::vector<Message> back = receiver->received();
    back.erase(back.begin(), back.begin() + std::ptrdiff_t(before));
    EXPECT_EQ(texts(back), texts(expected(messages, base, changes, start)));

    // Input ends: it plays on, and a signal still ends it.
    live.closeInput();
    const std::vector<Message> more = {{0, {0xC5, 6}}, {10, {0x95, 1, 2}}};
    uint32_t moreBase = 0;
    EXPECT_EQ(playThrough(more, more.size(), moreBase).size(), more.size());
    live.signal(SIGTERM);
    EXPECT_EQ(live.wait(), 0) << live.err();
}

// The server goes away and comes back under its name: the host says so,
// plays on with the same name, ports and patterns, and its instance
// remembers the programs it had. With --no-reconnect it exits 3.
TEST_F(LiveTest, ServerRestartReconnectsKeepingPrograms) {
    LiveProcess live(server->name(), wired({"--set", "Program In=None", "--json"}));
    waitForWiring(live);
    const std::vector<Message> programs = {{0, {0xC2, 33}}, {5, {0xC9, 44}}};
    uint32_t base = 0;
    ASSERT_EQ(playThrough(programs, programs.size(), base).size(), programs.size());

    closeClients();
    server->stop();
    EXPECT_TRUE(live.errSays("went away")) << live.err();
    server->start();
    openClients();
    EXPECT_TRUE(live.errSays("semhost: reconnected to JACK server")) << live.err();
    waitForWiring(live);

    live.write("Program Out=5");
    const std::optional<std::string> line = live.outLine(0);
    ASSERT_TRUE(line) << live.err();
    const uint32_t frame = nlohmann::json::parse(*line)["frame"].get<uint32_t>();
    ASSERT_TRUE(eventually([&] { return receiver->count() >= 16; }));
    const std::vector<Message> resend = receiver->received();
    Mapping remembered;
    remembered.programIn = -2;
    remembered.apply({0xC2, 33});
    remembered.apply({0xC9, 44});
    remembered.programOut = 4;  // Program In stays None: every channel's own program
    EXPECT_EQ(texts(resend), texts(remembered.resend(frame)));

    live.signal(SIGINT);
    EXPECT_EQ(live.wait(), 0) << live.err();
    EXPECT_EQ(nlohmann::json::parse(live.out().substr(live.out().find("\n{") + 1))["reconnects"], 1);
}

TEST_F(LiveTest, WithoutReconnectTheServerGoingAwayExits3) {
    LiveProcess live(server->name(), wired({"--no-reconnect"}));
    waitForWiring(live);
    closeClients();
    server->stop();
    EXPECT_EQ(live.wait(), 3) << live.err();
    EXPECT_NE(live.err().find("semhost: JACK server \"" + server->name() + "\" went away"), std::string::npos)
        << live.err();
}

// Chained instances: each message passes all of them in the same period.
TEST_F(LiveTest, ChainedInstancesPassEveryMessageInThePeriod) {
    LiveProcess live(server->name(),
                     wired({"--chain", "8", "--set", "Program In=6", "--set", "Program Out=10", "--json"}));
    waitForWiring(live);
    const std::vector<Message> messages = traffic(1000, 48000, 3);
    uint32_t base = 0;
    const std::vector<Message> back = playThrough(messages, messages.size(), base);
    // 6 becomes 10 in the first instance; the others see 10 and keep it.
    EXPECT_EQ(texts(back), texts(expected(messages, base, {})));
    live.signal(SIGINT);
    EXPECT_EQ(live.wait(), 0) << live.err();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif

// The callback, watched from inside the process: no allocation, lock, wait,
// sleep or system call's wrapper while messages and changes flow, in
// thousands of periods; the same watch catches a module that allocates.
TEST_F(LiveTest, NothingForbiddenInTheCallback) {
#ifdef UNDER_SANITIZER
    GTEST_SKIP() << "a sanitizer's runtime takes the allocator the watch would count";
#endif
    struct Case {
        const char* module;
        bool clean;
    };
    for (const Case& c : {Case{TAVREL_MODULE_PATH, true}, Case{ALLOCATING_MODULE_PATH, false}}) {
        SCOPED_TRACE(c.module);
        const std::string report = dir / (std::string("watch-") + (c.clean ? "clean" : "allocating"));
        const std::vector<std::string> arguments =
            c.clean ? wiredTo(c.module, {"--set", "Program In=6", "--json"}) : wiredTo(c.module, {});
        LiveProcess live(server->name(), arguments,
                         {{"LD_PRELOAD", CALLBACK_WATCH_PATH}, {"CALLBACK_WATCH_REPORT", report}});
        waitForWiring(live);
        std::vector<Message> messages = traffic(4000, 48000 * 2, 5);
        // The shifter drops the notes it shifts out of range; the rest it passes.
        if (!c.clean)
            messages.erase(std::remove_if(messages.begin(), messages.end(),
                                          [](const Message& m) { return (m.bytes[0] & 0xE0) == 0x80; }),
                           messages.end());
        const std::size_t before = receiver->count();
        sender->send(messages);
        if (c.clean)
            for (const char* change : {"Program Out=20", "Channel=4", "Program In=Any"}) live.write(change);
        ASSERT_TRUE(eventually([&] { return receiver->count() >= before + messages.size(); }));
        live.signal(SIGINT);
        ASSERT_EQ(live.wait(), 0) << live.err();
        std::map<std::string, uint64_t> counts = watchReport(report);
        ASSERT_GT(counts["callbacks"], 100u) << "the watch did not see the callback";
        counts.erase("callbacks");
        uint64_t forbidden = 0;
        std::string named;
        for (const auto& [name, count] : counts)
            if (count) {
                forbidden += count;
                named += " " + name + "=" + std::to_string(count);
            }
        if (c.clean)
            EXPECT_EQ(forbidden, 0u) << named;
        else
            EXPECT_GE(counts["malloc"], messages.size() / 2) << named;
        closeClients();
        openClients();
    }
}

// A module slower than the period: said once, and from the next period on,
// with --on-overrun bypass the input passes unchanged at its frames, with
// mute nothing leaves.
TEST_F(LiveTest, BypassOrMuteTakesASlowModuleOut) {
    for (const std::string choice : {"bypass", "mute"}) {
        SCOPED_TRACE(choice);
        LiveProcess live(server->name(), wiredTo(SLEEPING_MODULE_PATH, {"--on-overrun", choice, "--json"}));
        waitForWiring(live);
        // Ten notes in one period: ten milliseconds of sleep in a 2.7 ms period.
        std::vector<Message> slow;
        for (uint8_t i = 0; i < 10; ++i) slow.push_back({i, {0x90, uint8_t(60 + i), 100}});
        // Not waited for: a machine that stops semhost for longer than a
        // period may have made the overrun already.
        sender->send(slow);
        ASSERT_TRUE(live.errSays(choice == "bypass" ? "bypassing the module" : "muting the output")) << live.err();
        uint32_t base = 0;
        // The overrun's period reached the receiver, which runs after semhost
        // in every period, once two more have.
        const uint64_t told = receiver->periods();
        ASSERT_TRUE(eventually([&] { return receiver->periods() >= told + 2; }));
        const std::vector<Message> after = traffic(500, 4800, 9);
        const std::size_t before = receiver->count();
        if (choice == "bypass") {
            const std::vector<Message> back = playThrough(after, after.size(), base);
            std::vector<Message> unchanged;
            for (const Message& message : after) unchanged.push_back({base + message.frame, message.bytes});
            EXPECT_EQ(texts(back), texts(unchanged));
        } else {
            // Nothing comes back; once the receiver, which runs after semhost
            // in every period, has run past the last one sent, semhost has
            // had all of them.
            sender->send(after);
            ASSERT_TRUE(eventually([&] { return sender->allSent(); }));
            const uint64_t seen = receiver->periods();
            ASSERT_TRUE(eventually([&] { return receiver->periods() >= seen + 2; }));
        }
        live.signal(SIGINT);
        EXPECT_EQ(live.wait(), 0) << live.err();
        const nlohmann::json summary = nlohmann::json::parse(live.out());
        EXPECT_GE(summary["overruns"].get<int>(), 1);
        if (choice == "mute") {
            EXPECT_EQ(receiver->count(), before);
            EXPECT_GE(summary["muted"].get<std::size_t>(), after.size());
        }
    }
}

// A module call that never returns: the watchdog names it, and SIGINT still
// ends semhost, by its own time limit, with status 3 and a line saying so.
TEST_F(LiveTest, AHungModuleCallIsNamedAndTheEndIsBounded) {
    // A server that throws the stuck client out soon, so that it can stop.
    closeClients();
    server.reset();
    server.emplace(dir / "jackd-short.log", 3000);
    openClients();
    LiveProcess live(server->name(), wiredTo(STUCK_MODULE_PATH, {}));
    waitForWiring(live);
    sender->send({{0, {0x90, 60, 127}}});
    EXPECT_TRUE(live.errSays("semhost: warning: instance 1's event entry has not returned for 2 s")) << live.err();
    live.signal(SIGINT);
    EXPECT_EQ(live.wait(), 3) << live.err();
    EXPECT_TRUE(live.errSays("semhost: the end took longer than 2 s; leaving without it")) << live.err();
    // The server, left with a client that vanished inside its callback, is
    // stopped (or killed and its registry entry freed) by the fixture.
    closeClients();
}

// Refusals, each one line and its status, before any server is asked
// (status 2) or from the server that is not there (status 3).
TEST(LiveCommandLine, RefusesWithOneLine) {
    setenv("JACK_NO_START_SERVER", "1", 1);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const std::string nowhere = uniqueName("absent");
    const std::vector<Case> cases = {
        {{"--at", "1920:Program Out=10"},
         2,
         "semhost: --at \"1920:Program Out=10\": \"1920\" is not in seconds; live times are seconds"},
        {{"--at", "2:1:Program Out=10"}, 2, "semhost: --at \"2:1:Program Out=10\": \"2:1\" is not in seconds"},
        {{"--at", "1.5s:Program Out=999"},
         2,
         "semhost: --at \"1.5s:Program Out=999\": pin \"Program Out\" has no label \"999\""},
        {{"--set", "Nothing=1"}, 2, "semhost: --set \"Nothing=1\": no pin \"Nothing\""},
        {{"--on-overrun", "skip"}, 2, "semhost: --on-overrun \"skip\": expected report, bypass or mute"},
        {{"--connect-in", "(unclosed"}, 2, "semhost: --connect-in \"(unclosed\": no port of that name"},
        {{"--settings", "-"}, 2, "semhost: --settings -: standard input is where changes come while playing"},
        {{"--chain", "0"}, 2, "semhost: --chain \"0\": expected a number of instances"},
        {{"--server", nowhere}, 3, "semhost: JACK server \"" + nowhere + "\" is not running, or cannot be reached"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {TAVREL_MODULE_PATH};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        LiveProcess live(nowhere, arguments);
        EXPECT_EQ(live.wait(), c.status) << c.arguments[0];
        const std::string err = live.err();
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// What a shell command writes, and its exit status (-1 for none).
std::string shellOutput(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    const int ended = pclose(pipe);
    status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
    return output;
}

// semhost loads libjack only when it plays: the binary names no libjack, and
// where the one found cannot be loaded or is not JACK's, `live` says so in
// one line, status 3, and every other command works as before.
TEST(LiveCommandLine, WithoutLibjackOnlyLiveRefuses) {
    int status = -1;
    const std::string dynamic = shellOutput("readelf -d '" + std::string(SEMHOST_PATH) + "'", status);
    ASSERT_EQ(status, 0) << dynamic;
    ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("libjack"), std::string::npos) << dynamic;

    scratch::Dir dir{"no-libjack"};
    // The loader searches LD_LIBRARY_PATH before the system's folders.
    struct Case {
        const char* what;
        std::string contents;
        std::string message;
    };
    std::ifstream foreign(STUCK_MODULE_PATH, std::ios::binary);
    const std::string notJack((std::istreambuf_iterator<char>(foreign)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(notJack.empty());
    const std::string install = ": install JACK (Debian: libjack-jackd2-0)";
    const std::vector<Case> cases = {
        {"empty", "", "semhost: live: libjack.so.0 cannot be loaded ("},
        {"not a library", std::string(256, 'x'), "semhost: live: libjack.so.0 cannot be loaded ("},
        {"another library", notJack, "semhost: live: libjack.so.0 lacks jack_client_open, jack_client_close, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / c.what;
        std::filesystem::create_directory(folder);
        std::ofstream(folder + "/libjack.so.0", std::ios::binary) << c.contents;
        const std::vector<std::pair<std::string, std::string>> environment = {{"LD_LIBRARY_PATH", folder}};
        LiveProcess live(uniqueName("absent"), {TAVREL_MODULE_PATH}, environment);
        EXPECT_EQ(live.wait(), 3);
        const std::string err = live.err();
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        EXPECT_NE(err.find(install + "\n"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(live.out(), "");

        LiveProcess info("", {TAVREL_MODULE_PATH}, environment, "info");
        EXPECT_EQ(info.wait(), 0) << info.err();
        EXPECT_EQ(info.out().rfind("Module:       Tavrel\n", 0), 0u) << info.out();
        EXPECT_EQ(info.err(), "");
    }
}

// Where libjack is not installed at all: the system's copy hidden behind an
// overlay in a mount namespace of the test's own (as root; skipped where the
// machine does not allow it).
TEST(LiveCommandLine, WhereLibjackIsNotInstalled) {
    Dl_info found{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&jack_client_open), &found), 0);
    const std::filesystem::path real = std::filesystem::canonical(found.dli_fname);
    scratch::Dir dir{"hidden-libjack"};
    const std::string upper = dir / "upper", work = dir / "work";
    std::filesystem::create_directory(upper);
    std::filesystem::create_directory(work);
    // Whiteouts: the names the loader would find libjack under.
    for (const std::string& name : {std::string("libjack.so.0"), real.filename().string()})
        if (mknod((upper + "/" + name).c_str(), S_IFCHR | 0600, makedev(0, 0)) != 0)
            GTEST_SKIP() << "no whiteout: " << std::strerror(errno);
    const std::string folder = real.parent_path().string();
    const std::string script = dir / "hide.sh";
    std::ofstream(script) << "mount -t overlay overlay -o lowerdir='" << folder << "',upperdir='" << upper
                          << "',workdir='" << work << "' '" << folder << "' || exit 77\n"
                          << "'" << SEMHOST_PATH << "' live '" << TAVREL_MODULE_PATH << "'\necho \"live $?\"\n"
                          << "'" << SEMHOST_PATH << "' info '" << TAVREL_MODULE_PATH << "' >/dev/null\n"
                          << "echo \"info $?\"\n";
    int status = -1;
    const std::string said = shellOutput("unshare -m sh '" + script + "' 2>&1 </dev/null", status);
    if (status != 0) GTEST_SKIP() << "no mount namespace of our own: " << said;
    EXPECT_EQ(said,
              "semhost: live: libjack.so.0 cannot be loaded (libjack.so.0: cannot open shared object file: No such "
              "file or directory): install JACK (Debian: libjack-jackd2-0)\nlive 3\ninfo 0\n");
}

}  // namespace
