// How the host shows bytes it was handed as text (a module's texts, a file
// name as given) where it cannot trust them to be UTF-8: what is well-formed
// kept, every other byte escaped as the output in question needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace semhost {

// Bytes as one line shows them: well-formed UTF-8 kept; backslash, control
// characters and bytes that are not UTF-8 escaped ("\\", "\n", "\xE9").
std::string printable(const std::string& bytes);

// "0x0000C3C0": a word as messages show it.
std::string hexWord(uint32_t word);

// The length of the well-formed UTF-8 sequence of two bytes or more that
// starts at text[at], or 0.
std::size_t utf8Length(const std::string& text, std::size_t at);

// A module's bytes as one kind of output shows them: well-formed UTF-8
// sequences of two bytes or more kept as they are, every other byte handed
// to escape(out, byte), which appends what that output needs for it.
template <typename Escape>
std::string escapeBytes(const std::string& bytes, Escape escape) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (const std::size_t length = c >= 0x80 ? utf8Length(bytes, i) : 0) {
            out.append(bytes, i, length);
            i += length;
            continue;
        }
        escape(out, c);
        ++i;
    }
    return out;
}

// "\xE9": a byte as the host's texts show one they cannot keep.
void appendHexEscape(std::string& out, unsigned char byte);

}  // namespace semhost
