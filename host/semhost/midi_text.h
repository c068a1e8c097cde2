// Channel messages in words a musician reads: channels and programs count
// from 1, notes by name with middle C (60) as C4.
#pragma once

#include <cstdint>
#include <string>

namespace semhost {

// "ch 1 note on C4 vel 100", "ch 4 program 6", for a word that
// smf::isChannelWord takes; bytes past the message's length do not count.
std::string messageText(uint32_t word);

}  // namespace semhost
