/*
 * Reads digits from the left and checks each before adding it, so number never passes limit.
 */
#include "host/semhost/decimal.h"

namespace semhost {

Decimal readDecimal(const std::string& text, uint64_t limit, uint64_t& number) {
    if (text.empty()) return Decimal::empty;
    number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return Decimal::notDigits;
        const unsigned digit = unsigned(c - '0');
        // digit > limit goes first, or limit - digit would wrap. With limit 32768, "32769" stops
        // at its 9: 3276 > (32768 - 9) / 10 = 3275.
        if (digit > limit || number > (limit - digit) / 10) return Decimal::aboveLimit;
        number = number * 10 + digit;
    }
    return Decimal::number;
}

}  // namespace semhost
