// Decimal numbers as semhost reads them, from its command line, a settings
// file or a module's texts: digits only, no sign, space or point, and never
// beyond a limit (so never beyond what the number type holds).
#pragma once

#include <cstdint>
#include <string>

namespace semhost {

// What reading a text as a number from 0 to a limit found. It reads from the
// left and answers the first thing wrong: with a limit of 100, "999x" is
// above the limit before it holds a letter.
enum class Decimal { number, empty, notDigits, aboveLimit };

Decimal readDecimal(const std::string& text, uint64_t limit, uint64_t& number);

// True when text is a number from 0 to limit; it is then in number.
inline bool parseDecimal(const std::string& text, uint64_t limit, uint64_t& number) {
    return readDecimal(text, limit, number) == Decimal::number;
}

// The same for a number written as semhost writes one: "3", not "03".
inline bool parseWrittenDecimal(const std::string& text, uint64_t limit, uint64_t& number) {
    return parseDecimal(text, limit, number) && (text[0] != '0' || text.size() == 1);
}

}  // namespace semhost
