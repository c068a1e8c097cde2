#include "host/semhost/midi_text.h"

#include <cstdio>

#include "framework/midi_word.h"

namespace semhost {

namespace {

std::string noteName(uint8_t note) {
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return names[note % 12] + std::to_string(note / 12 - 1);
}

}  // namespace

std::string messageText(const smf::Event& event) {
    if (event.kind != smf::Event::Kind::channel || !smf::checkEvent(event).empty()) {
        std::string bytes = "bytes";
        char hex[4];
        for (uint8_t byte : event.data) {
            std::snprintf(hex, sizeof hex, " %02X", byte);
            bytes += hex;
        }
        return bytes;
    }
    const uint8_t status = event.data[0];
    const int d1 = event.data[1];
    const int d2 = event.data.size() > 2 ? event.data[2] : 0;
    const std::string channel = "ch " + std::to_string(midi::channel(status) + 1) + " ";
    switch (midi::kind(status)) {
    case midi::kindNoteOff: return channel + "note off " + noteName(d1) + " vel " + std::to_string(d2);
    case midi::kindNoteOn: return channel + "note on " + noteName(d1) + " vel " + std::to_string(d2);
    case midi::kindPolyPressure: return channel + "key pressure " + noteName(d1) + " " + std::to_string(d2);
    case midi::kindControlChange: return channel + "control " + std::to_string(d1) + " = " + std::to_string(d2);
    case midi::kindProgramChange: return channel + "program " + std::to_string(d1 + 1);
    case midi::kindChannelPressure: return channel + "channel pressure " + std::to_string(d1);
    default: {
        const int bend = ((d2 << 7) | d1) - 8192;
        return channel + "pitch bend " + (bend > 0 ? "+" : "") + std::to_string(bend);
    }
    }
}

}  // namespace semhost
