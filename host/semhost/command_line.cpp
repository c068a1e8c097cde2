#include "host/semhost/command_line.h"

#include <algorithm>
#include <new>
#include <ostream>

#include "host/semhost/failure.h"
#include "host/semhost/info.h"
#include "host/semhost/run_command.h"
#include "host/semhost/validate.h"

namespace semhost {

namespace {

// Taken by every command, after the command's own.
const std::vector<Option> commonOptions = {};

// Taken before any command, as "semhost --help" is.
const std::vector<Option> globalOptions = {};

const char* const moduleText = "MODULE is a module library file (tavrel.sem for semhost.exe, tavrel.so natively).";
const char* const exitText =
    "Exit status: 0 done, 1 when a validate check failed, 2 on any error (one line\n"
    "on stderr, no OUTPUT.mid written).";

const Option* findOption(const Command& command, const std::string& name) {
    for (const std::vector<Option>* options : {&command.options, &commonOptions})
        for (const Option& option : *options)
            if (name == option.name) return &option;
    return nullptr;
}

bool isHelp(const std::string& argument) { return argument == "-h" || argument == "--help"; }

bool looksLikeOption(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }

std::string see(const Command& command) { return " (see semhost " + std::string(command.name) + " --help)"; }

Arguments parse(const Command& command, const std::vector<std::string>& words) {
    const std::string prefix = std::string(command.name) + ": ";
    Arguments arguments;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (optionsEnded || !looksLikeOption(word)) {
            arguments.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const Option* option = findOption(command, name);
        if (!option) throw Failure(prefix + "unknown option " + quoted(word) + see(command));
        std::vector<std::string>& values = arguments.options[name];
        if (!(option->flags & Option::repeatable)) values.clear();
        if (!option->value) {
            if (equals != std::string::npos) throw Failure(prefix + name + " takes no value");
            values.emplace_back();
            continue;
        }
        if (equals != std::string::npos) {
            values.push_back(word.substr(equals + 1));
        } else {
            if (i + 1 == words.size()) throw Failure(prefix + name + " needs a value");
            values.push_back(words[++i]);
        }
        if (option->flags & Option::manyValues)
            while (i + 1 < words.size() && !looksLikeOption(words[i + 1])) values.push_back(words[++i]);
    }
    const std::vector<const char*>& expected = command.positional;
    if (arguments.positional.size() < expected.size())
        throw Failure(prefix + "missing " + expected[arguments.positional.size()] + see(command));
    if (arguments.positional.size() > expected.size())
        throw Failure(prefix + "unexpected argument " + quoted(arguments.positional[expected.size()]) + see(command));
    return arguments;
}

std::string usageLine(const Command& command) {
    std::string line = std::string("semhost ") + command.name;
    for (const char* name : command.positional) line += std::string(" ") + name;
    for (const std::vector<Option>* options : {&command.options, &commonOptions})
        for (const Option& option : *options) {
            if (option.flags & Option::hidden) continue;
            line += std::string(" [") + option.name + (option.value ? std::string(" ") + option.value : "") + "]";
            if (option.flags & (Option::repeatable | Option::manyValues)) line += "...";
        }
    return line;
}

// text after lead, its words wrapped to fit 80 columns, each further line
// indented as far as lead reaches.
std::string wrapped(std::string lead, const std::string& text) {
    const std::size_t indent = lead.size();
    std::string out, line = std::move(lead);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (line.size() > indent && line.size() + 1 + word.size() > 79) {
            out += line + "\n";
            line = std::string(indent, ' ');
        }
        line += (line.size() > indent ? " " : "") + word;
        start = end + 1;
    }
    return out + line + "\n";
}

std::string optionLines(const std::vector<Option>& options) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Option& option : options)
        if (!(option.flags & Option::hidden))
            rows.emplace_back(std::string(option.name) + (option.value ? std::string(" ") + option.value : ""),
                              option.help);
    rows.emplace_back("-h, --help", "this help");
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string text;
    for (const auto& [name, help] : rows)
        text += wrapped("  " + name + std::string(width + 2 - name.size(), ' '), help);
    return text;
}

std::string commandHelp(const Command& command) {
    std::vector<Option> options = command.options;
    options.insert(options.end(), commonOptions.begin(), commonOptions.end());
    return "usage: " + usageLine(command) + "\n\n" + wrapped("", command.summary) + moduleText + "\n\noptions:\n" +
           optionLines(options) + "\n" + exitText + "\n";
}

std::string overallHelp() {
    std::string text;
    for (const Command& command : commands())
        text += (text.empty() ? "usage: " : "       ") + usageLine(command) + "\n";
    text += "\n";
    for (const Command& command : commands()) {
        const std::string name = command.name;
        text += wrapped(name + std::string(10 - name.size(), ' '), command.summary);
    }
    text += "\n" + std::string(moduleText) + "\n\noptions:\n" + optionLines(globalOptions) + "\n";
    text += "semhost COMMAND --help shows one command's options.\n" + std::string(exitText) + "\n";
    return text;
}

int dispatchCommand(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    if (words.empty()) throw Failure("missing command: info, run or validate (see semhost --help)");
    if (isHelp(words[0]) || words[0] == "help") {
        out << overallHelp();
        return 0;
    }
    const auto command =
        std::find_if(commands().begin(), commands().end(), [&](const Command& each) { return words[0] == each.name; });
    if (command == commands().end())
        throw Failure((looksLikeOption(words[0]) ? "unknown option " : "unknown command ") + quoted(words[0]) +
                      ": info, run or validate (see semhost --help)");
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    const auto end = std::find(rest.begin(), rest.end(), "--");
    if (std::any_of(rest.begin(), end, isHelp)) {
        out << commandHelp(*command);
        return 0;
    }
    return command->run(parse(*command, rest), out, err);
}

}  // namespace

const std::string& Arguments::empty() {
    static const std::string nothing;
    return nothing;
}

const std::string& Arguments::value(const std::string& name, const std::string& fallback) const {
    const auto found = options.find(name);
    return found == options.end() || found->second.empty() ? fallback : found->second.back();
}

const std::vector<std::string>& Arguments::values(const std::string& name) const {
    static const std::vector<std::string> none;
    const auto found = options.find(name);
    return found == options.end() ? none : found->second;
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"info",
         {"MODULE"},
         "shows the module's identity and its pins.",
         {{"--json", nullptr, "the same as one JSON document"}},
         infoCommand},
        {"run",
         {"MODULE", "INPUT.mid", "OUTPUT.mid"},
         "plays INPUT.mid through one instance of the module and writes OUTPUT.mid: every channel message goes "
         "in at its tick, and what the module sends on MIDI Out takes its place in the same track. Meta and "
         "sysex events are copied.",
         {{"--set", "\"PIN=LABEL\"",
           "start with a setting, e.g. --set \"Program In=6\" (PIN as info names it, LABEL from its choices)",
           Option::repeatable},
          {"--at", "\"TICK:PIN=LABEL\"",
           "change a setting before the events of TICK, announced with a pin status event; what the "
           "module sends then goes into track 0 at TICK",
           Option::repeatable},
          {"--trace", nullptr, "one line per message in and out"}},
         runCommand},
        {"validate",
         {"MODULE"},
         "checks the module against the binary contract, each check in a child process: a crash or a hang "
         "fails that check.",
         {{"--seed", "N", "repeats a run's random messages (default: a fresh seed, printed)"},
          {"--timeout", "SECONDS", "bounds each check (default 10)"},
          {"--check", "NAME", "runs one check in this process", Option::hidden}},
         validateCommand},
    };
    return table;
}

int runCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
    try {
        return dispatchCommand(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), out, err);
    } catch (const Failure& failure) {
        // One line, whatever a module's texts or a system message hold.
        std::string message = failure.what();
        for (char& c : message)
            if (c == '\n' || c == '\r') c = ' ';
        err << "semhost: " << message << '\n';
    } catch (const std::bad_alloc&) {
        err << "semhost: out of memory\n";
    }
    return 2;
}

}  // namespace semhost
