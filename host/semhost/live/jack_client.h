// The live host's JACK client: opened on a server that is already running,
// its MIDI ports, its callbacks, its connections by name or pattern, and a
// close that cannot hold the host up for ever.
#pragma once

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/semhost/failure.h"
#include "host/semhost/live/jack_library.h"

namespace semhost::live {

class Engine;

// A descriptor the main thread waits on, written to from signal handlers
// and JACK's own threads.
class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    void notify() noexcept;  // async-signal-safe
    int descriptor() const { return ends_[0]; }
    void drain() noexcept;

private:
    int ends_[2] = {-1, -1};
};

// What JACK's threads tell the main thread, about one client: a client
// being closed, late, cannot speak for the one that follows it.
struct ServerNews {
    explicit ServerNews(Wake& wake) : wake(wake) {}
    Wake& wake;
    std::atomic<bool> gone{false}, portsChanged{false};
    char reason[256] = {};
};

// --connect-in and --connect-out: an exact port name or alias first, else an
// extended regular expression searched for in the names and aliases.
struct PortPattern {
    std::string text;
    std::regex regex;
};
// Throws Failure naming the option for an expression that does not compile.
PortPattern portPattern(const std::string& option, const std::string& text);

class JackClient {
public:
    // Never starts a server. server empty: the one JACK_DEFAULT_SERVER names,
    // or JACK's default. Throws JackTrouble naming serverName (or libjack,
    // when jackLibrary cannot load it). Its news wake the given Wake.
    JackClient(const std::string& name, const std::string& server, const std::string& serverName, Wake& wake);
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    jack_client_t* handle() const { return client_; }
    const JackLibrary& library() const { return jack_; }
    ServerNews& news() const { return *news_; }
    std::string name() const;
    uint32_t sampleRate() const;
    uint32_t bufferSize() const;

    jack_port_t* addPort(const std::string& name, bool input);
    void play(Engine& engine);  // the callbacks, then active
    void deactivate();
    // Closes within the time limit; false when JACK did not let it (the
    // client is then left to the process's end).
    bool close(double seconds);

    // Connects each pattern's ports to every input of ours (outs: every
    // output of ours to its ports); a connection already made is left.
    // Answers what could not be connected, one line each.
    std::vector<std::string> connect(const std::vector<PortPattern>& ins, const std::vector<PortPattern>& outs,
                                     const std::vector<jack_port_t*>& inputs, const std::vector<jack_port_t*>& outputs);

private:
    std::vector<std::string> matching(const PortPattern& pattern, unsigned long flags) const;

    const JackLibrary& jack_;
    jack_client_t* client_ = nullptr;
    // Shared with a close that JACK holds up, for the callbacks it may still make.
    std::shared_ptr<ServerNews> news_;
    std::string serverName_;
    bool active_ = false;
};

}  // namespace semhost::live
