// The clients of run-live-bench, one program:
//
//   live_bench pass SERVER NAME
//     the least work a JACK MIDI client can do: every event of its input
//     port copied to its output port at its frame, no module; until SIGINT
//   live_bench drive SERVER IN OUT PERIODS PER_PERIOD
//     a sender connected to IN and a receiver to OUT: PER_PERIOD messages in
//     each of PERIODS periods (notes, controllers, program changes), then
//     waits for all of them to come back; exit status 0 when they did
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Signal handlers set this and the loop in pass reads it. It is atomic because a handler may run
// on any thread of the process, JACK's own included.
std::atomic<bool> stopping{false};

// Never returns null: a failed open ends the process, so callers use the result unchecked.
// JackUseExactName makes a taken name an error, where JACK would otherwise pick another name and
// change the port names that others connect to.
jack_client_t* openClient(const char* server, const char* name) {
    jack_status_t status{};
    jack_client_t* client =
        jack_client_open(name, JackOptions(JackNoStartServer | JackServerName | JackUseExactName), &status, server);
    if (!client) {
        std::fprintf(stderr, "live_bench: cannot open client %s on %s (status 0x%x)\n", name, server, unsigned(status));
        std::exit(1);
    }
    return client;
}

// Lives on the stack of pass() and reaches the callback as its argument, so it must outlive the
// active client.
struct Pass {
    jack_client_t* client;
    jack_port_t *in, *out;
};

// Runs on JACK's realtime thread once per period, so it neither allocates nor blocks. Port buffers
// hold for this period only and are fetched anew each time.
int passProcess(jack_nframes_t frames, void* argument) {
    Pass& pass = *static_cast<Pass*>(argument);
    void* in = jack_port_get_buffer(pass.in, frames);
    void* out = jack_port_get_buffer(pass.out, frames);
    // Must come before the first write, since an output buffer is not emptied between periods.
    jack_midi_clear_buffer(out);
    const uint32_t count = jack_midi_get_event_count(in);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, in, i) == 0) jack_midi_event_write(out, event.time, event.buffer, event.size);
    }
    return 0;
}

int pass(const char* server, const char* name) {
    Pass pass{openClient(server, name), nullptr, nullptr};
    pass.in = jack_port_register(pass.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    pass.out = jack_port_register(pass.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    // The ports are filled in and the callback set before activation, because JACK may call
    // passProcess as soon as the client is active.
    jack_set_process_callback(pass.client, passProcess, &pass);
    jack_activate(pass.client);
    std::signal(SIGINT, [](int) { stopping = true; });
    std::signal(SIGTERM, [](int) { stopping = true; });
    while (!stopping) pause();
    // Stops the callback before its argument goes out of scope.
    jack_deactivate(pass.client);
    jack_client_close(pass.client);
    return 0;
}

// Shared by the main thread and the process callbacks of both clients. Fields that change while
// the clients run are atomic, except seed, which sendProcess alone touches.
struct Drive {
    jack_client_t *sender, *receiver;
    jack_port_t *out, *in;
    uint32_t periods, perPeriod;
    std::atomic<bool> going{false};
    std::atomic<uint32_t> sentPeriods{0};
    std::atomic<uint64_t> received{0};
    uint32_t seed = 1;
};

int sendProcess(jack_nframes_t frames, void* argument) {
    Drive& drive = *static_cast<Drive*>(argument);
    void* out = jack_port_get_buffer(drive.out, frames);
    jack_midi_clear_buffer(out);
    // Sends nothing until drive() has made both connections; messages sent earlier would be lost
    // and the count could never be reached.
    if (!drive.going || drive.sentPeriods >= drive.periods) return 0;
    for (uint32_t i = 0; i < drive.perPeriod; ++i) {
        // A fixed start makes every run send the same messages. From seed 1 the first step gives
        // 0x41C67EA6: channel 6, kind 4, data byte 0x7E, so a note on 96 7E 40.
        drive.seed = drive.seed * 1103515245u + 12345u;
        const uint8_t channel = uint8_t(drive.seed >> 16 & 0x0F), kind = uint8_t(drive.seed >> 20 & 0x07);
        // Spreads the messages evenly in rising order, as JACK requires of MIDI writes: 4 messages
        // in 256 frames fall on 0, 64, 128 and 192.
        const uint32_t frame = i * frames / drive.perPeriod;
        uint8_t bytes[3] = {uint8_t(0x90 | channel), uint8_t(drive.seed >> 8 & 0x7F), 64};
        std::size_t size = 3;
        if (kind == 0) {
            bytes[0] = uint8_t(0xC0 | channel);
            bytes[1] = uint8_t(4 + (drive.seed >> 24) % 4);  // programs 5 to 8, 6 among them
            size = 2;
        } else if (kind == 1) {
            bytes[0] = uint8_t(0xB0 | channel);
        }
        jack_midi_event_write(out, frame, bytes, size);
    }
    drive.sentPeriods = drive.sentPeriods + 1;
    return 0;
}

int receiveProcess(jack_nframes_t frames, void* argument) {
    Drive& drive = *static_cast<Drive*>(argument);
    // Only the number of events counts; their bytes and order are not compared.
    drive.received += jack_midi_get_event_count(jack_port_get_buffer(drive.in, frames));
    return 0;
}

int drive(const char* server, const char* in, const char* out, uint32_t periods, uint32_t perPeriod) {
    Drive drive{
        openClient(server, "bench_sender"), openClient(server, "bench_receiver"), nullptr, nullptr, periods, perPeriod};
    drive.out = jack_port_register(drive.sender, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    drive.in = jack_port_register(drive.receiver, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(drive.sender, sendProcess, &drive);
    jack_set_process_callback(drive.receiver, receiveProcess, &drive);
    jack_activate(drive.sender);
    jack_activate(drive.receiver);
    // Connecting comes after activation, because JACK refuses connections to ports of an inactive
    // client.
    if (jack_connect(drive.sender, jack_port_name(drive.out), in) != 0 ||
        jack_connect(drive.receiver, out, jack_port_name(drive.in)) != 0) {
        std::fprintf(stderr, "live_bench: cannot connect to %s and %s\n", in, out);
        return 1;
    }
    drive.going = true;
    // Widened before multiplying, so a product beyond 32 bits does not wrap.
    const uint64_t expected = uint64_t(periods) * perPeriod;
    // Allows a minute plus one second per hundred periods: 1000 periods get 70 seconds. Without a
    // limit, one lost message would keep the loop waiting forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + periods / 100);
    while (drive.received < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("sent %llu received %llu\n", (unsigned long long)expected, (unsigned long long)drive.received.load());
    jack_deactivate(drive.sender);
    jack_deactivate(drive.receiver);
    jack_client_close(drive.sender);
    jack_client_close(drive.receiver);
    // Demands equality, so surplus messages fail the run as lost ones do.
    return drive.received == expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Silences JACK's own messages before any client opens, which leaves the output to this
    // program.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    if (argc == 4 && std::strcmp(argv[1], "pass") == 0) return pass(argv[2], argv[3]);
    if (argc == 7 && std::strcmp(argv[1], "drive") == 0)
        return drive(argv[2], argv[3], argv[4], uint32_t(std::atoi(argv[5])), uint32_t(std::atoi(argv[6])));
    std::fprintf(stderr, "usage: live_bench pass SERVER NAME | drive SERVER IN OUT PERIODS PER_PERIOD\n");
    return 2;
}
