// The semhost command line: one table of commands and their options, one
// parser, one help text per command, and the one-line error report.
//
// A command's options are rows of its table entry; an option every command
// takes goes in commonOptions (it may stand before the command too), one
// that stands only before any command in globalOptions. Every option is
// written "--name value" or "--name=value", a short one also "-jVALUE";
// -h and --help print the command's help with status 0 wherever they stand.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace semhost {

struct Option {
    enum Flags : unsigned {
        repeatable = 1,  // every value given counts, in order (else the last one)
        manyValues = 2,  // takes the words after it too, up to the next option
        hidden = 4,      // not in the help: for semhost's own use
        // A command with two usage lines (Command::secondUsage): the option
        // goes with only one of them, and is refused with the other.
        firstUsageOnly = 8,
        secondUsageOnly = 16,
    };
    const char* name;   // "--seed"; a short one is "-j"
    const char* value;  // the value as the help names it ("N"); null for a flag
    const char* help;   // one line
    unsigned flags = 0;
};

// What the parser found: the positional arguments and every option's values
// (a flag's value is the empty text), each in command-line order.
class Arguments {
public:
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> options;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    // The last value given, or fallback.
    const std::string& value(const std::string& name, const std::string& fallback = empty()) const;
    const std::vector<std::string>& values(const std::string& name) const;

private:
    static const std::string& empty();
};

struct Command {
    const char* name;
    // "MODULE", in order, all required; a last one that ends in "..." takes
    // one argument or more.
    std::vector<const char*> positional;
    const char* summary;  // what it does, one paragraph for its help
    std::vector<Option> options;
    // Writes results to out, warnings to err; answers the exit status.
    // Throws Failure for an error.
    int (*run)(const Arguments& arguments, std::ostream& out, std::ostream& err);
    // A second usage line: with the option secondUsage[0] given, the
    // positional arguments are secondUsage[1...] instead ("--out-dir",
    // "MODULE", "INPUT.mid...").
    std::vector<const char*> secondUsage = {};
    const char* exitStatus = "";  // the last lines of its help: what its exit status tells
};

const std::vector<Command>& commands();

// True when the arguments hold --quiet: nothing but errors and the data asked for.
bool quiet(const Arguments& arguments);

// argv[0] is the program, argv[1] the command. Each error is one line on err,
// "semhost: ...", and exit status 2.
int runCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace semhost
