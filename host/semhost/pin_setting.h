// A setting as the user gives it, on the command line or in a settings file:
// text naming a pin and its value (one of its labels, or a number of its
// type), checked against the module only when a run sets up an instance.
#pragma once

#include <cstdint>
#include <string>

namespace semhost {

// --set "PIN=VALUE": written into the pin's variable before the first event,
// with no status event, as a host restores saved settings.
struct PinSetting {
    std::string argument;  // names it in messages: `--set "Program In=6"`, or `FILE: set["Program In"]`
    std::string pin;
    std::string label;  // the value as given: a label, or a number's digits
};

// --at "TIME:PIN=VALUE": written before the events of the tick TIME is and
// announced with a pin status event, as a host does when the user turns a knob.
struct TimedSetting {
    std::string argument;   // names it: `--at "2:1:Channel=3"`, or `FILE: at[0]`
    std::string timeWhere;  // names its time: the argument, or `FILE: at[0].time`
    std::string time;       // as given, in any form songTick takes
    uint32_t tick = 0;      // the time along the song's map, once the song is read
    std::string pin;
    std::string label;
};

}  // namespace semhost
