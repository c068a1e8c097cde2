/*
 * Opens a client on a running JACK server through the table jackLibrary() gives, registers its
 * MIDI ports and connects them to the ports that patterns pick. JACK's threads store what happened
 * in a ServerNews and write a byte to the Wake, whose descriptor another thread can poll and then
 * drain. The order is construct, addPort, play, connect: callbacks must be set before the client
 * is active, and JACK connects ports of active clients only. A close runs on a detached thread
 * that shares the ServerNews, so it may outlast the JackClient.
 */
#include "host/semhost/live/jack_client.h"

#include <fcntl.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "host/semhost/live/engine.h"

namespace semhost::live {

namespace {

// The status is a set of bits, and the first one found here decides the words: 0x11, JackFailure
// with JackServerFailed, reads as a server that is not running.
std::string serverProblem(jack_status_t status) {
    if (status & JackServerFailed) return "is not running, or cannot be reached";
    if (status & JackNameNotUnique) return "has a client of that name already";
    if (status & JackVersionError) return "speaks another version of the protocol";
    if (status & JackShmFailure) return "cannot share its memory with this process";
    return "refused the client (status " + std::to_string(unsigned(status)) + ")";
}

int processCallback(jack_nframes_t frames, void* engine) { return static_cast<Engine*>(engine)->process(frames); }

void shutdownCallback(jack_status_t, const char* reason, void* argument) {
    ServerNews& news = *static_cast<ServerNews*>(argument);
    // The reason is written before gone is set, so a reader that sees gone finds it complete; a
    // second call leaves it alone and only wakes.
    if (!news.gone.load()) {
        std::strncpy(news.reason, reason ? reason : "", sizeof news.reason - 1);
        news.gone.store(true);
    }
    news.wake.notify();
}

void portCallback(jack_port_id_t, int registered, void* argument) {
    ServerNews& news = *static_cast<ServerNews*>(argument);
    // A port that goes takes its connections with it; only a new one can give a pattern something
    // to connect.
    if (!registered) return;
    news.portsChanged.store(true);
    news.wake.notify();
}

int sampleRateCallback(jack_nframes_t rate, void* engine) {
    static_cast<Engine*>(engine)->setSampleRate(rate);
    return 0;
}

}  // namespace

Wake::Wake() {
    if (pipe(ends_) != 0) throw Failure(std::string("cannot make a pipe: ") + std::strerror(errno));
    for (const int end : ends_) {
        // Neither end may block: notify() must return at once on a full pipe, and drain() stops
        // when read finds the pipe empty.
        fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
        fcntl(end, F_SETFD, FD_CLOEXEC);
    }
}

Wake::~Wake() {
    ::close(ends_[0]);
    ::close(ends_[1]);
}

void Wake::notify() noexcept {
    const char byte = 1;
    // Full means a wake-up is pending already.
    [[maybe_unused]] const ssize_t written = write(ends_[1], &byte, 1);
}

void Wake::drain() noexcept {
    char bytes[64];
    while (read(ends_[0], bytes, sizeof bytes) > 0) {}
}

PortPattern portPattern(const std::string& option, const std::string& text) {
    try {
        return PortPattern{text, std::regex(text, std::regex::extended | std::regex::nosubs)};
    } catch (const std::regex_error& error) {
        throw Failure(option + " " + quoted(text) + ": no port of that name, and no extended regular expression (" +
                      error.what() + ")");
    }
}

JackClient::JackClient(const std::string& name, const std::string& server, const std::string& serverName, Wake& wake)
    : jack_(jackLibrary()), news_(std::make_shared<ServerNews>(wake)), serverName_(serverName) {
    // semhost says what went wrong in its own one line.
    jack_.set_error_function([](const char*) {});
    jack_.set_info_function([](const char*) {});
    jack_status_t status{};
    // With JackUseExactName a taken name fails the open instead of being altered. JackServerName
    // promises a further argument, so it is set just when the server's name is passed below.
    const auto options = JackOptions(JackNoStartServer | JackUseExactName | (server.empty() ? 0 : JackServerName));
    client_ = server.empty() ? jack_.client_open(name.c_str(), options, &status)
                             : jack_.client_open(name.c_str(), options, &status, server.c_str());
    if (!client_) throw JackTrouble("JACK server " + quoted(serverName) + " " + serverProblem(status));
    // The raw pointer stays good through a slow close because the closing thread holds its own
    // share of news_.
    jack_.on_info_shutdown(client_, shutdownCallback, news_.get());
    jack_.set_port_registration_callback(client_, portCallback, news_.get());
}

JackClient::~JackClient() {
    if (client_) close(2.0);
}

std::string JackClient::name() const { return jack_.get_client_name(client_); }
uint32_t JackClient::sampleRate() const { return jack_.get_sample_rate(client_); }
uint32_t JackClient::bufferSize() const { return jack_.get_buffer_size(client_); }

jack_port_t* JackClient::addPort(const std::string& name, bool input) {
    jack_port_t* port = jack_.port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                            input ? JackPortIsInput : JackPortIsOutput, 0);
    if (!port) throw JackTrouble("JACK server " + quoted(serverName_) + " refused the port " + quoted(name));
    return port;
}

void JackClient::play(Engine& engine) {
    // Process calls may begin before activate returns, so the engine has to be bound to its ports
    // by now.
    if (jack_.set_process_callback(client_, processCallback, &engine) != 0 ||
        jack_.set_sample_rate_callback(client_, sampleRateCallback, &engine) != 0)
        throw JackTrouble("JACK server " + quoted(serverName_) + " refused the callbacks");
    if (jack_.activate(client_) != 0)
        throw JackTrouble("JACK server " + quoted(serverName_) + " refused to start the client");
    active_ = true;
}

void JackClient::deactivate() {
    // Once this returns JACK makes no more process calls, and what the engine uses may go.
    if (active_) jack_.deactivate(client_);
    active_ = false;
}

bool JackClient::close(double seconds) {
    jack_client_t* const client = client_;
    // Cleared first, so a second close, the destructor's included, finds nothing to do and answers
    // true.
    client_ = nullptr;
    if (!client) return true;
    // jack_client_close has been seen to hang; it gets a thread of its own
    // and the time limit, and is left behind when it takes longer.
    struct Closing {
        std::mutex lock;
        std::condition_variable done;
        bool closed = false;
    };
    // Shared, because after a timeout this function returns while the thread goes on using it.
    const auto closing = std::make_shared<Closing>();
    std::thread([closeClient = jack_.client_close, client, closing, news = news_] {
        closeClient(client);
        const std::lock_guard<std::mutex> hold(closing->lock);
        closing->closed = true;
        closing->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(closing->lock);
    return closing->done.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return closing->closed; });
}

std::vector<std::string> JackClient::matching(const PortPattern& pattern, unsigned long flags) const {
    // Ports under our own client name are passed over, so a broad pattern cannot join the client
    // to itself: for a client named semhost, "semhost:in" starts with "semhost:" and is not
    // usable.
    const std::string own = name() + ":";
    auto usable = [&](jack_port_t* port) {
        return port && (jack_.port_flags(port) & flags) &&
               std::strcmp(jack_.port_type(port), JACK_DEFAULT_MIDI_TYPE) == 0 &&
               std::string(jack_.port_name(port)).rfind(own, 0) != 0;
    };
    // A usable port that JACK finds by the pattern's text is the only answer; the expression is
    // then not tried.
    if (jack_port_t* exact = jack_.port_by_name(client_, pattern.text.c_str()); usable(exact))
        return {jack_.port_name(exact)};
    std::vector<std::string> found;
    const char** names = jack_.get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (!names) return found;
    const std::size_t size = std::size_t(jack_.port_name_size());
    std::vector<char> first(size), second(size);
    for (const char** each = names; *each; ++each) {
        // A port can vanish after the listing; the lookup then gives null and usable() turns it
        // down.
        jack_port_t* port = jack_.port_by_name(client_, *each);
        if (!usable(port)) continue;
        bool matches = std::regex_search(*each, pattern.regex);
        char* const aliases[2] = {first.data(), second.data()};
        const int count = matches ? 0 : jack_.port_get_aliases(port, aliases);
        for (int a = 0; a < count && !matches; ++a) matches = std::regex_search(aliases[a], pattern.regex);
        if (matches) found.emplace_back(*each);
    }
    jack_.free(names);
    return found;
}

std::vector<std::string> JackClient::connect(const std::vector<PortPattern>& ins, const std::vector<PortPattern>& outs,
                                             const std::vector<jack_port_t*>& inputs,
                                             const std::vector<jack_port_t*>& outputs) {
    std::vector<std::string> problems;
    auto join = [&](const std::string& source, const std::string& destination) {
        const int result = jack_.connect(client_, source.c_str(), destination.c_str());
        // EEXIST means the two are joined already, which lets connect() be run again after each
        // new port.
        if (result != 0 && result != EEXIST)
            problems.push_back("cannot connect " + quoted(source) + " to " + quoted(destination));
    };
    for (const PortPattern& pattern : ins)
        for (const std::string& source : matching(pattern, JackPortIsOutput))
            for (jack_port_t* input : inputs) join(source, jack_.port_name(input));
    for (const PortPattern& pattern : outs)
        for (const std::string& destination : matching(pattern, JackPortIsInput))
            for (jack_port_t* output : outputs) join(jack_.port_name(output), destination);
    return problems;
}

}  // namespace semhost::live
