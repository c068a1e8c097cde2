// Words for a POSIX shell, for the tests that need one between programs: a
// pipeline whose reader goes away, a terminal from script(1). Everything
// else starts programs through process.h.
#pragma once

#include <string>

namespace shell {

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace shell
