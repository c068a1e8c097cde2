// libjack, loaded when `semhost live` plays and not before: a semhost linked
// against it would not start at all where JACK is not installed, for `info`,
// `run` and `validate` too. JACK's headers still give the types and
// constants; its functions are called through this one table.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include "host/semhost/failure.h"

namespace semhost::live {

// JACK trouble, which ends the command with status 3 rather than 2.
class JackTrouble : public Failure {
public:
    using Failure::Failure;
};

// Every libjack function the live host calls, under its name without the
// jack_ prefix. The process callback calls through it too: a pointer read
// from memory that does not change while playing.
struct JackLibrary {
    decltype(&::jack_client_open) client_open = nullptr;
    decltype(&::jack_client_close) client_close = nullptr;
    decltype(&::jack_activate) activate = nullptr;
    decltype(&::jack_deactivate) deactivate = nullptr;
    decltype(&::jack_get_client_name) get_client_name = nullptr;
    decltype(&::jack_get_sample_rate) get_sample_rate = nullptr;
    decltype(&::jack_get_buffer_size) get_buffer_size = nullptr;
    decltype(&::jack_set_error_function) set_error_function = nullptr;
    decltype(&::jack_set_info_function) set_info_function = nullptr;
    decltype(&::jack_on_info_shutdown) on_info_shutdown = nullptr;
    decltype(&::jack_set_port_registration_callback) set_port_registration_callback = nullptr;
    decltype(&::jack_set_process_callback) set_process_callback = nullptr;
    decltype(&::jack_set_sample_rate_callback) set_sample_rate_callback = nullptr;
    decltype(&::jack_port_register) port_register = nullptr;
    decltype(&::jack_port_by_name) port_by_name = nullptr;
    decltype(&::jack_port_name) port_name = nullptr;
    decltype(&::jack_port_flags) port_flags = nullptr;
    decltype(&::jack_port_type) port_type = nullptr;
    decltype(&::jack_port_get_aliases) port_get_aliases = nullptr;
    decltype(&::jack_port_name_size) port_name_size = nullptr;
    decltype(&::jack_get_ports) get_ports = nullptr;
    decltype(&::jack_connect) connect = nullptr;
    decltype(&::jack_free) free = nullptr;
    decltype(&::jack_last_frame_time) last_frame_time = nullptr;
    decltype(&::jack_port_get_buffer) port_get_buffer = nullptr;
    decltype(&::jack_midi_get_event_count) midi_get_event_count = nullptr;
    decltype(&::jack_midi_event_get) midi_event_get = nullptr;
    decltype(&::jack_midi_clear_buffer) midi_clear_buffer = nullptr;
    decltype(&::jack_midi_event_reserve) midi_event_reserve = nullptr;
};

// Loads libjack.so.0 and resolves every function of the table, once; the
// same table after that. Throws JackTrouble, in one line naming the library
// or the functions it lacks.
const JackLibrary& jackLibrary();

}  // namespace semhost::live
