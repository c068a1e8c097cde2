// The built programs run as a user's shell runs them, for the tests of their
// command lines (POSIX only).
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace shell {

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// program with its arguments, standard input from in and standard output and
// error into the files out and err; prefix goes before it (umask, ulimit, a
// wrapper). Its exit status, or -1 when it did not exit.
inline int run(const std::string& program, const std::vector<std::string>& arguments, const std::string& in,
               const std::string& out, const std::string& err, const std::string& prefix = "") {
    std::string command = prefix + " " + quoted(program);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    command += " <" + quoted(in) + " >" + quoted(out) + " 2>" + quoted(err);
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace shell
