/*
 * Fetches a /proc file with bare system calls and parses it where it lies in the caller's buffer.
 * The text from read goes to statField, which points into it, and number turns the digits there
 * into a value, taking a null field as 0.
 */
#include <fcntl.h>
#include <unistd.h>

#include "host/semhost/proc_files.h"

namespace semhost::proc {

long read(const char* pid, const char* name, char* buffer, std::size_t room) noexcept {
    char path[96] = "/proc/";
    std::size_t length = 6;
    for (const char* c = pid; *c && length < 40; ++c) path[length++] = *c;
    path[length++] = '/';
    for (const char* c = name; *c && length < sizeof path - 1; ++c) path[length++] = *c;
    path[length] = '\0';
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    const ssize_t got = ::read(file, buffer, room - 1);
    ::close(file);
    if (got < 0) return -1;
    buffer[got] = '\0';
    return long(got);
}

const char* statField(const char* stat, int number) noexcept {
    const char* after = nullptr;
    for (const char* c = stat; *c; ++c)
        if (*c == ')') after = c;
    if (!after || number < 3) return nullptr;
    // ") S ppid ...": each field after one space.
    const char* field = after + 1;
    // Starts on the space after the name, so the first step lands on field 3: in "7 (a) b) S 1"
    // that is S, and a second step reaches 1.
    for (int at = 2; at < number; ++at) {
        while (*field && *field != ' ') ++field;
        if (!*field) return nullptr;
        ++field;
    }
    return *field ? field : nullptr;
}

long number(const char* text) noexcept {
    long value = 0;
    for (const char* c = text; c && *c >= '0' && *c <= '9'; ++c) value = value * 10 + (*c - '0');
    return value;
}

}  // namespace semhost::proc
