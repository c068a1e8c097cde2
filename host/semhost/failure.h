// The one kind of error the reference host reports: a line for the user,
// without the "semhost: " prefix that the command line adds.
#pragma once

#include <stdexcept>
#include <string>

namespace semhost {

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// "text" in double quotes, the way an argument is named in a message.
inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A message as one line, whatever a module's texts or a system message hold:
// each line break a space.
inline std::string oneLine(std::string message) {
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    return message;
}

}  // namespace semhost
