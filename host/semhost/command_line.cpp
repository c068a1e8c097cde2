#include "host/semhost/command_line.h"

#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "host/midi_file.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/info.h"
#include "host/semhost/run.h"

namespace semhost {

namespace {

const char* const usage =
    "usage: semhost info MODULE [--json]\n"
    "       semhost run MODULE INPUT.mid OUTPUT.mid [--set \"PIN=LABEL\"]... [--at \"TICK:PIN=LABEL\"]... [--trace]\n"
    "       semhost validate MODULE [--seed N] [--timeout SECONDS]\n"
    "\n"
    "MODULE is a module library file (tavrel.sem for semhost.exe, tavrel.so natively).\n"
    "\n"
    "info      the module's identity and pins; --json prints the same as one JSON document.\n"
    "run       plays INPUT.mid through one instance of the module and writes OUTPUT.mid:\n"
    "          every channel message goes in at its tick, and what the module sends on\n"
    "          pin 1 takes its place in the same track. Meta and sysex events are copied.\n"
    "  --set \"PIN=LABEL\"       start with a setting, e.g. --set \"Program In=6\"\n"
    "                          (PIN as `info` names it, LABEL from its choices)\n"
    "  --at \"TICK:PIN=LABEL\"   change a setting before the events of TICK, announced to\n"
    "                          the module with a pin status event (status 0); what the\n"
    "                          module sends then goes into track 0 at TICK\n"
    "  --trace                 one line per message in and out\n"
    "validate  checks the module against the binary contract, each check in a child\n"
    "          process: a crash or a hang fails that check. --seed N repeats a run's\n"
    "          random messages; --timeout bounds each check (default 10 s).\n"
    "\n"
    "Exit status: 0 done, 1 when a validate check failed, 2 on any error (one line\n"
    "on stderr, no OUTPUT.mid written).\n";

// The options of one command, in order, with their values.
struct Arguments {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for a flag)
    bool help = false;
};

Arguments parseArguments(const std::string& command, int argc, char** argv, const std::vector<std::string>& flags,
                         const std::vector<std::string>& valued) {
    Arguments arguments;
    bool optionsEnded = false;
    auto among = [](const std::vector<std::string>& names, const std::string& name) {
        for (const std::string& each : names)
            if (each == name) return true;
        return false;
    };
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument.size() < 2 || argument.compare(0, 2, "--") != 0) {
            arguments.positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "--help") {
            arguments.help = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        if (among(flags, name)) {
            if (equals != std::string::npos) throw Failure(command + ": " + name + " takes no value");
            arguments.options.emplace_back(name, "");
        } else if (among(valued, name)) {
            if (equals != std::string::npos) {
                arguments.options.emplace_back(name, argument.substr(equals + 1));
            } else {
                if (i + 1 == argc) throw Failure(command + ": " + name + " needs a value");
                arguments.options.emplace_back(name, argv[++i]);
            }
        } else {
            throw Failure(command + ": unknown option " + quoted(argument) + " (see semhost --help)");
        }
    }
    return arguments;
}

void expectPositional(const std::string& command, const Arguments& arguments, const std::vector<std::string>& names) {
    if (arguments.positional.size() < names.size())
        throw Failure(command + ": missing " + names[arguments.positional.size()] + " (see semhost --help)");
    if (arguments.positional.size() > names.size())
        throw Failure(command + ": unexpected argument " + quoted(arguments.positional[names.size()]) +
                      " (see semhost --help)");
}

int info(int argc, char** argv, std::ostream& out) {
    const Arguments arguments = parseArguments("info", argc, argv, {"--json"}, {});
    if (arguments.help) {
        out << usage;
        return 0;
    }
    expectPositional("info", arguments, {"MODULE"});
    const std::unique_ptr<Library> library = openLibrary(arguments.positional[0]);
    const ModuleInfo description = readModuleInfo(*library);
    out << (arguments.options.empty() ? formatInfo(description) : formatInfoJson(description));
    return 0;
}

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
    const Arguments arguments = parseArguments("run", argc, argv, {"--trace"}, {"--set", "--at"});
    if (arguments.help) {
        out << usage;
        return 0;
    }
    expectPositional("run", arguments, {"MODULE", "INPUT.mid", "OUTPUT.mid"});
    const std::string& modulePath = arguments.positional[0];
    const std::string& inputPath = arguments.positional[1];
    const std::string& outputPath = arguments.positional[2];

    RunOptions options;
    for (const auto& [name, value] : arguments.options) {
        if (name == "--trace") options.trace = true;
        if (name == "--set") options.sets.push_back(parsePinSetting(value));
        if (name == "--at") options.ats.push_back(parseTimedSetting(value));
    }

    const std::vector<uint8_t> bytes = readWholeFile(inputPath);
    const smf::ReadResult read = smf::read(bytes);
    if (!read.ok) throw Failure(inputPath + ": byte " + std::to_string(read.errorOffset) + ": " + read.error);

    const std::unique_ptr<Library> library = openLibrary(modulePath);
    const RunResult result = runSong(*library, read.song, options);

    std::string problem;
    const std::vector<uint8_t> written = smf::write(result.song, &problem);
    if (written.empty()) throw Failure(outputPath + ": cannot write the result: " + problem);
    replaceFile(outputPath, written);

    for (const std::string& line : result.trace) out << line << '\n';
    for (const std::string& warning : result.warnings) err << "semhost: warning: " << warning << '\n';
    return 0;
}

}  // namespace

const char* usageText() { return usage; }

int runCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
    try {
        if (argc < 2) throw Failure("missing command: info, run or validate (see semhost --help)");
        const std::string command = argv[1];
        if (command == "--help" || command == "-h" || command == "help") {
            out << usage;
            return 0;
        }
        if (command == "info") return info(argc - 2, argv + 2, out);
        if (command == "run") return run(argc - 2, argv + 2, out, err);
        throw Failure("unknown command " + quoted(command) + ": info, run or validate (see semhost --help)");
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
