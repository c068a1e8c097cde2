// Channel messages in words a musician reads: channels and programs count
// from 1, notes by name with middle C (60) as C4.
#pragma once

#include <cstdint>
#include <string>

#include "host/midi_file.h"

namespace semhost {

// "ch 1 note on C4 vel 100", "ch 4 program 6"; a message that is no channel
// message is shown by its bytes.
std::string messageText(const smf::Event& event);

}  // namespace semhost
