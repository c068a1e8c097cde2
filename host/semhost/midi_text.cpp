/*
 * Splits a packed MIDI word into its status and data bytes and lets the kind in the status choose
 * the wording. The channel prefix is built once, before the choice, since each text begins with
 * it.
 */
#include "host/semhost/midi_text.h"

#include "framework/midi_word.h"

namespace semhost {

namespace {

std::string noteName(uint8_t note) {
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    // Note 60 gives 60 % 12 = 0 and 60 / 12 - 1 = 4, so C4; note 0 comes out as C-1.
    return names[note % 12] + std::to_string(note / 12 - 1);
}

}  // namespace

std::string messageText(uint32_t word) {
    const uint8_t status = static_cast<uint8_t>(midi::status(word));
    const int d1 = static_cast<int>(midi::firstData(word));
    const int d2 = static_cast<int>(midi::secondData(word));  // for the messages of three bytes
    const std::string channel = "ch " + std::to_string(midi::channel(status) + 1) + " ";
    switch (midi::kind(status)) {
    case midi::kindNoteOff: return channel + "note off " + noteName(d1) + " vel " + std::to_string(d2);
    case midi::kindNoteOn: return channel + "note on " + noteName(d1) + " vel " + std::to_string(d2);
    case midi::kindPolyPressure: return channel + "key pressure " + noteName(d1) + " " + std::to_string(d2);
    case midi::kindControlChange: return channel + "control " + std::to_string(d1) + " = " + std::to_string(d2);
    case midi::kindProgramChange: return channel + "program " + std::to_string(d1 + 1);
    case midi::kindChannelPressure: return channel + "channel pressure " + std::to_string(d1);
    // Whatever kind is left is read as pitch bend, so the word must already be known to be a
    // channel message.
    default: {
        // Seven bits from each byte, the second one high: 64 and 0 make 8192, the centre, shown as
        // 0.
        const int bend = ((d2 << 7) | d1) - 8192;
        return channel + "pitch bend " + (bend > 0 ? "+" : "") + std::to_string(bend);
    }
    }
}

}  // namespace semhost
