// `semhost live MODULE`: the module in a JACK MIDI graph, played in real
// time, its settings changed while it plays (engine.h is the process
// thread's part, jack_client.h the client's).
#pragma once

#include <iosfwd>

namespace semhost {

class Arguments;

// Exit status 0 when it ended as asked (a signal, "quit"), 2 for an error
// of the command line or the module, 3 for JACK trouble.
int liveCommand(const Arguments& arguments, std::ostream& out, std::ostream& err);

}  // namespace semhost
