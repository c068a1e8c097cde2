#include "host/semhost/live/jack_library.h"

#include <dlfcn.h>

#include <string>

namespace semhost::live {

namespace {

constexpr const char* libraryName = "libjack.so.0";
constexpr const char* install = "install JACK (Debian: libjack-jackd2-0)";

std::string lastError() {
    const char* error = dlerror();
    return error ? error : "no reason given";
}

class Resolver {
public:
    explicit Resolver(void* library) : library_(library) {}

    // The library must have the function; the pointer taken is the one the
    // dynamic linker would bind a linked semhost to, so that a preloaded
    // library wrapping a JACK function (a test's watch on the callback)
    // still sees the calls.
    template <typename Function>
    void take(Function& slot, const char* name) {
        void* own = dlsym(library_, name);
        if (!own) {
            missing_ += (missing_.empty() ? "" : ", ") + std::string(name);
            return;
        }
        void* bound = dlsym(RTLD_DEFAULT, name);
        slot = reinterpret_cast<Function>(bound ? bound : own);
    }
    const std::string& missing() const { return missing_; }

private:
    void* library_;
    std::string missing_;
};

JackLibrary load() {
    // Global, so that the symbols take their place in the process's search
    // order as a linked libjack's would.
    void* library = dlopen(libraryName, RTLD_NOW | RTLD_GLOBAL);
    if (!library)
        throw JackTrouble(std::string("live: ") + libraryName + " cannot be loaded (" + lastError() + "): " + install);
    JackLibrary table;
    Resolver resolver(library);
#define JACK_TAKE(name) resolver.take(table.name, "jack_" #name)
    JACK_TAKE(client_open);
    JACK_TAKE(client_close);
    JACK_TAKE(activate);
    JACK_TAKE(deactivate);
    JACK_TAKE(get_client_name);
    JACK_TAKE(get_sample_rate);
    JACK_TAKE(get_buffer_size);
    JACK_TAKE(set_error_function);
    JACK_TAKE(set_info_function);
    JACK_TAKE(on_info_shutdown);
    JACK_TAKE(set_port_registration_callback);
    JACK_TAKE(set_process_callback);
    JACK_TAKE(set_sample_rate_callback);
    JACK_TAKE(port_register);
    JACK_TAKE(port_by_name);
    JACK_TAKE(port_name);
    JACK_TAKE(port_flags);
    JACK_TAKE(port_type);
    JACK_TAKE(port_get_aliases);
    JACK_TAKE(port_name_size);
    JACK_TAKE(get_ports);
    JACK_TAKE(connect);
    JACK_TAKE(free);
    JACK_TAKE(last_frame_time);
    JACK_TAKE(port_get_buffer);
    JACK_TAKE(midi_get_event_count);
    JACK_TAKE(midi_event_get);
    JACK_TAKE(midi_clear_buffer);
    JACK_TAKE(midi_event_reserve);
#undef JACK_TAKE
    if (!resolver.missing().empty()) {
        dlclose(library);
        throw JackTrouble(std::string("live: ") + libraryName + " lacks " + resolver.missing() + ": " + install);
    }
    // Kept loaded to the process's end: JACK's threads may outlive a client
    // whose close was left behind.
    return table;
}

}  // namespace

const JackLibrary& jackLibrary() {
    // A load that threw is tried again on the next call.
    static const JackLibrary table = load();
    return table;
}

}  // namespace semhost::live
