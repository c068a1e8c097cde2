// The one kind of error the reference host reports: a line for the user,
// without the "semhost: " prefix that the command line adds.
#pragma once

#include <stdexcept>
#include <string>

#include "host/text/escaping.h"

namespace semhost {

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// "text" in double quotes, the way an argument is named in a message.
inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A message as one line, whatever a module's texts or a system message hold:
// each line break a space. JSON takes it so, as its writer shows every byte.
inline std::string singleLine(std::string message) {
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    return message;
}

// The same as a line on the terminal shows it: a byte that is not UTF-8 (a
// settings file's Latin-1, a file name's) escaped as module texts are
// ("\xE9"), so that the line is well-formed UTF-8.
inline std::string oneLine(const std::string& message) {
    return escapeBytes(singleLine(message), [](std::string& out, unsigned char c) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else
            appendHexEscape(out, c);
    });
}

}  // namespace semhost
