/*
 * Makes arbitrary bytes presentable as text. printable walks its input through escapeBytes, which
 * uses utf8Length to recognise the multi-byte sequences to keep and passes each remaining byte to
 * the lambda here.
 */
#include "host/text/escaping.h"

#include <cstdio>

namespace semhost {

std::string hexWord(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(word));
    return text;
}

std::size_t utf8Length(const std::string& text, std::size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    // A length of 0 means the lead byte was ASCII, a continuation byte or one that UTF-8 never
    // uses. A sequence cut off by the end of the text is refused too, which keeps the reads below
    // in bounds.
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
    if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
    if (lead == 0xF0 && second < 0x90) return 0;   // overlong
    if (lead == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
    return length;
}

void appendHexEscape(std::string& out, unsigned char byte) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
    out += escape;
}

std::string printable(const std::string& bytes) {
    return escapeBytes(bytes, [](std::string& out, unsigned char c) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Bytes from 0x80 up that reach this point belong to no well-formed sequence; 0x7F is
            // the DEL control character.
            if (c < 0x20 || c >= 0x7F)
                appendHexEscape(out, c);
            else
                out += static_cast<char>(c);
        }
    });
}

}  // namespace semhost
