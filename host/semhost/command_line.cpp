/*
 * Turns semhost's argument words into one command's run, driven by a table of commands and their
 * options. runCommandLine passes the words to dispatchCommand, which answers help and version
 * requests itself, finds the command in commands() and gives the rest to parse; the resulting
 * Arguments go to the command's function. Parsing and help text read the same table, so an option
 * added there is both accepted and listed, unless it is flagged hidden. Errors in the words are
 * thrown as Failure and become a message and status 2 in runCommandLine.
 */
#include "host/semhost/command_line.h"

#include <algorithm>
#include <new>
#include <ostream>

#include "host/semhost/failure.h"
#include "host/semhost/info.h"
#include "host/semhost/live/live.h"
#include "host/semhost/run/run_command.h"
#include "host/semhost/validate/validate.h"
#include "tavrel/version.h"

namespace semhost {

namespace {

// Taken by every command, after the command's own, or before the command.
const std::vector<Option> commonOptions = {
    {"--quiet", nullptr, "nothing but errors and the data asked for: no warnings, no progress, no summary"},
};

// Taken before any command, as "semhost --help" is.
const std::vector<Option> globalOptions = {
    {"--version", nullptr, "the version and copyright of semhost"},
};

const char* const moduleText =
    "MODULE is a module library file: a 32-bit Windows one (.sem, .dll) for semhost.exe, a native build of the "
    "same sources (.so) for semhost on Linux.";
// Printed by the overall help only. A command's own help prints the exitStatus of its table entry,
// so a change of status belongs in both places.
const char* const exitText =
    "Exit status: 0 done, 1 when a validate check or a file of a batch failed, 2 on any other error (one line on "
    "stderr; run then writes no OUTPUT.mid), 3 when live met JACK trouble.";

// The result points into options and is good only as long as that vector lives. The name must
// match whole, so callers cut off an "=value" tail first.
const Option* findIn(const std::vector<Option>& options, const std::string& name) {
    for (const Option& option : options)
        if (name == option.name) return &option;
    return nullptr;
}

const Option* findOption(const Command& command, const std::string& name) {
    // The command's own options come first, so one of them would win over a common option of the
    // same name.
    const Option* option = findIn(command.options, name);
    return option ? option : findIn(commonOptions, name);
}

bool isHelp(const std::string& argument) { return argument == "-h" || argument == "--help"; }

// A lone "-" is no option, so it can stand among the positional arguments for standard input or
// output. "--" does count as one here; parse deals with it before it looks a name up.
bool looksLikeOption(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }

// "-j4": a one-letter option with its value attached.
bool isShortWithValue(const std::string& argument) {
    // "-j" alone is too short to match: its value is the next word, as for a long option.
    return argument.size() > 2 && argument[0] == '-' && argument[1] != '-';
}

// "INPUT.mid..." takes many words, "INPUT.mid" one. Only the last positional argument of a usage
// is asked, so the dots have an effect nowhere else.
bool takesMany(const char* positional) {
    const std::string name = positional;
    return name.size() > 3 && name.compare(name.size() - 3, 3, "...") == 0;
}

// The name as error messages show it: "MODULE..." gives "MODULE".
std::string bare(const char* positional) {
    std::string name = positional;
    return takesMany(positional) ? name.substr(0, name.size() - 3) : name;
}

std::string see(const Command& command) { return " (see semhost " + std::string(command.name) + " --help)"; }

// The first word of secondUsage is the option whose presence picks that usage; an empty list means
// the command has one usage. The answer is final only once all options are stored, so parse asks
// after its loop over the words.
bool secondUsageChosen(const Command& command, const Arguments& arguments) {
    return !command.secondUsage.empty() && arguments.has(command.secondUsage[0]);
}

// The positional arguments of the usage the arguments chose.
std::vector<const char*> positionalOf(const Command& command, const Arguments& arguments) {
    if (!secondUsageChosen(command, arguments)) return command.positional;
    // What follows the choosing option is the usage line itself, where options stand only to show
    // their place. For run, {"--out-dir", "MODULE", "--out-dir", "INPUT.mid..."} leaves MODULE and
    // INPUT.mid...; for validate, {"--list", "--list"} leaves nothing, so no MODULE is asked for.
    std::vector<const char*> words;
    for (auto word = command.secondUsage.begin() + 1; word != command.secondUsage.end(); ++word)
        if (!looksLikeOption(*word)) words.push_back(*word);
    return words;
}

// Sorts the words into options and positional arguments in one pass, then checks them against the
// usage they chose. The checks have to wait for the end of the pass, since the option that picks
// the second usage may be the last word. Values are kept as text; what they mean is left to the
// command.
Arguments parse(const Command& command, const std::vector<std::string>& words) {
    const std::string prefix = std::string(command.name) + ": ";
    Arguments arguments;
    bool optionsEnded = false;
    // The last word an option of many values took beyond its first: what a
    // missing positional argument most likely is.
    std::pair<std::string, std::string> swallowed;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Once "--" has been seen each word is positional, even one with a dash or a second "--".
        if (optionsEnded || !looksLikeOption(word)) {
            arguments.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Only the first "=" splits the word, so "--set=Mode=Soft" gives the name "--set" and the
        // value "Mode=Soft". Without one, substr takes the whole word as the name.
        std::size_t equals = word.find('=');
        std::string name = word.substr(0, equals);
        const Option* option = findOption(command, name);
        // The whole word is looked up first and its first two characters only if that fails. "-j4"
        // is not in the table but "-j" is and takes a value, so name becomes "-j" and the value is
        // read from position 2, "4".
        if (!option && isShortWithValue(word) && (option = findOption(command, word.substr(0, 2))) && option->value) {
            name = word.substr(0, 2);
            equals = 1;  // the value starts after the letter
        }
        if (!option) throw Failure(prefix + "unknown option " + quoted(word) + see(command));
        // Stored under the name without its value, so "--seed=7" and "--seed 7" end up in the same
        // entry.
        std::vector<std::string>& values = arguments.options[name];
        // Without the repeatable flag a later use replaces an earlier one: "--seed 1 --seed 2"
        // leaves just "2".
        if (!(option->flags & Option::repeatable)) values.clear();
        if (!option->value) {
            if (equals != std::string::npos) throw Failure(prefix + name + " takes no value");
            // An option without a value stores one empty string, so its list is not empty when it
            // was given.
            values.emplace_back();
            continue;
        }
        if (equals != std::string::npos) {
            values.push_back(word.substr(equals + 1));
        } else {
            // The next word is taken whatever it looks like, so a value that starts with a dash is
            // possible: "--seed -5" stores "-5".
            if (i + 1 == words.size()) throw Failure(prefix + name + " needs a value");
            values.push_back(words[++i]);
        }
        // These options go on taking words until one looks like an option. "--only a b MODULE"
        // therefore takes MODULE as a pattern, while "--only a b -- MODULE" stops at the "--" and
        // leaves it positional.
        if (option->flags & Option::manyValues)
            while (i + 1 < words.size() && !looksLikeOption(words[i + 1])) {
                values.push_back(words[++i]);
                // i has just moved on, so words[i] is the value stored in the line above.
                swallowed = {name, words[i]};
            }
    }
    const bool other = secondUsageChosen(command, arguments);
    // Refuses an option that belongs to the other usage: "--list --seed 1" reports that --seed
    // does not go with --list, and "-j 4" alone that -j goes with --out-dir. The message reads
    // secondUsage[0], so a command may flag an option secondUsageOnly only if it has a second
    // usage.
    for (const Option& option : command.options)
        if (arguments.has(option.name) && (option.flags & (other ? Option::firstUsageOnly : Option::secondUsageOnly)))
            throw Failure(prefix + option.name + (other ? " does not go with " : " goes with ") +
                          command.secondUsage[0] + see(command));
    const std::vector<const char*> expected = positionalOf(command, arguments);
    const bool many = !expected.empty() && takesMany(expected.back());
    // The count of words given is also the index of the first missing one: run with two words
    // reports OUTPUT.mid, the third.
    if (arguments.positional.size() < expected.size()) {
        const std::string missing = bare(expected[arguments.positional.size()]);
        // "validate --only a m.so" arrives here with no positional argument, and the message names
        // m.so as the word that --only took. With "--only a" alone nothing was taken beyond the
        // first value, and the plain message below is used.
        if (!swallowed.first.empty())
            throw Failure(prefix + "missing " + missing + ": " + quoted(swallowed.second) + " was taken as a " +
                          swallowed.first + " value, as " + swallowed.first + " takes the words after it; put " +
                          missing + " before " + swallowed.first + see(command));
        throw Failure(prefix + "missing " + missing + see(command));
    }
    // Extra words are an error unless the last positional argument takes many; the first one past
    // the expected count is named.
    if (arguments.positional.size() > expected.size() && !many)
        throw Failure(prefix + "unexpected argument " + quoted(arguments.positional[expected.size()]) + see(command));
    return arguments;
}

std::string optionUsage(const Option& option) {
    return option.name + (option.value ? std::string(" ") + option.value : "");
}

// The words of one usage line: the command, its positional arguments with
// the option that picks the usage among them, then the other options.
std::vector<std::string> usageItems(const Command& command, const std::vector<const char*>& words, bool other) {
    std::vector<std::string> items = {"semhost", command.name};
    // The flag that keeps an option out of this line: the second usage leaves out what belongs to
    // the first only, and the other way round.
    const unsigned notHere = other ? Option::firstUsageOnly : Option::secondUsageOnly;
    // Left out of the bracketed options on both lines. In the second usage it already stands among
    // the words, and giving it in the first would choose the second.
    const char* usageOption = command.secondUsage.empty() ? nullptr : command.secondUsage[0];
    for (const char* word : words) {
        const Option* option = looksLikeOption(word) ? findIn(command.options, word) : nullptr;
        // An option among the words is written with its value, so "--out-dir" comes out as
        // "--out-dir DIR", without brackets because this usage requires it.
        items.push_back(option ? optionUsage(*option) : word);
    }
    for (const std::vector<Option>* options : {&command.options, &commonOptions})
        for (const Option& option : *options) {
            // Hidden options are left out of the usage but parse still accepts them.
            if ((option.flags & (Option::hidden | notHere)) || (usageOption && option.name == std::string(usageOption)))
                continue;
            items.push_back("[" + optionUsage(option) + "]" +
                            (option.flags & (Option::repeatable | Option::manyValues) ? "..." : ""));
        }
    return items;
}

// items after lead, one space apart, wrapped to fit 80 columns where an item
// ends; each further line indented to the third item.
std::string wrappedItems(const std::string& lead, const std::vector<std::string>& items) {
    // The column where the third item starts: "usage: semhost run " gives 7 + 7 + 1 + 3 + 1 = 19.
    // items must hold at least the program and the command.
    const std::size_t indent = lead.size() + items[0].size() + 1 + items[1].size() + 1;
    std::string out, line = lead + items[0] + " " + items[1];
    for (std::size_t i = 2; i < items.size(); ++i) {
        // A line has to hold an item beyond its indent before it may break, so an item too wide
        // for the line stays whole and leaves no blank line before it. The limit of 79 keeps the
        // last column free.
        if (line.size() > indent && line.size() + 1 + items[i].size() > 79) {
            out += line + "\n";
            // One space short of the indent, as the next line puts a space before the item.
            line = std::string(indent - 1, ' ');
        }
        line += " " + items[i];
    }
    return out + line + "\n";
}

// first marks the line that opens the help text and carries "usage: "; the others get seven
// spaces, so that the commands line up below each other. A second usage follows on a line of its
// own, without the leading word that only chooses it.
std::string usageLines(const Command& command, bool first) {
    std::string text = wrappedItems(first ? "usage: " : "       ", usageItems(command, command.positional, false));
    if (!command.secondUsage.empty())
        text += wrappedItems(
            "       ",
            usageItems(command, std::vector<const char*>(command.secondUsage.begin() + 1, command.secondUsage.end()),
                       true));
    return text;
}

// text after lead, its words wrapped to fit 80 columns, each further line
// indented as far as lead reaches.
std::string wrapped(std::string lead, const std::string& text) {
    // lead is moved from below, so its length is taken first.
    const std::size_t indent = lead.size();
    std::string out, line = std::move(lead);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // As in wrappedItems, a word wider than the line is put on a line by itself and never
        // split. The test against indent also keeps a line from breaking right after the lead.
        if (line.size() > indent && line.size() + 1 + word.size() > 79) {
            out += line + "\n";
            line = std::string(indent, ' ');
        }
        line += (line.size() > indent ? " " : "") + word;
        // Steps over the space; after the last word start passes the end of text and the loop
        // stops.
        start = end + 1;
    }
    return out + line + "\n";
}

// Lays the options out in two columns, the second starting two spaces after the longest name.
// Hidden options are dropped before the width is measured, so they do not widen the column.
std::string optionLines(const std::vector<Option>& options) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Option& option : options)
        if (!(option.flags & Option::hidden)) rows.emplace_back(optionUsage(option), option.help);
    // Help is in no option table, because dispatchCommand answers it before parse runs, so its row
    // is added by hand.
    rows.emplace_back("-h, --help", "this help");
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string text;
    // In the overall help the longest entry is "-h, --help" with 10 characters, so "--quiet" with
    // 7 gets 10 + 2 - 7 = 5 spaces and its text starts at column 14, as do the lines wrapped below
    // it.
    for (const auto& [name, help] : rows)
        text += wrapped("  " + name + std::string(width + 2 - name.size(), ' '), help);
    return text;
}

// Works on a copy of the command's options with the common ones after them, the order in which the
// usage line shows them too.
std::string commandHelp(const Command& command) {
    std::vector<Option> options = command.options;
    options.insert(options.end(), commonOptions.begin(), commonOptions.end());
    return usageLines(command, true) + "\n" + wrapped("", command.summary) + "\n" + wrapped("", moduleText) +
           "\noptions:\n" + optionLines(options) + "\n" + wrapped("", command.exitStatus) + "\n";
}

std::string overallHelp() {
    std::string text;
    // text is empty for the first command only, which gives that one the "usage: " lead.
    for (const Command& command : commands()) text += usageLines(command, text.empty());
    text += "\n";
    for (const Command& command : commands()) {
        const std::string name = command.name;
        // Its first sentence; the command's help has the rest.
        const std::string summary = command.summary;
        // The cut is made at the first period followed by a space, and the period is kept. A
        // summary must therefore not have an abbreviation such as "e.g. " in its first sentence;
        // one with no such place is shown whole.
        const std::size_t end = summary.find(". ");
        // Pads the name to 10 columns: "validate" gets 2 spaces. A command name may have 10
        // letters at most, as the subtraction is unsigned and would wrap.
        text += wrapped(name + std::string(10 - name.size(), ' '),
                        end == std::string::npos ? summary : summary.substr(0, end + 1));
    }
    // --version is listed here alone, since it is accepted only before a command.
    std::vector<Option> options = globalOptions;
    options.insert(options.end(), commonOptions.begin(), commonOptions.end());
    text += "\n" + wrapped("", moduleText) + "\noptions:\n" + optionLines(options) + "\n";
    text += "semhost COMMAND --help shows one command's options.\n" + wrapped("", exitText);
    return text;
}

// Returns the exit status: 0 for help and version, which run no command, else what the command's
// function returns. Whatever is wrong with the words is thrown as Failure, before the command
// starts.
int dispatchCommand(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    // Written out by hand, so a command added to the table has to be added here too.
    const std::string commandList = ": info, run, validate or live (see semhost --help)";
    // Options before the command: global ones act at once, common ones are
    // the command's.
    std::vector<std::string> carried;
    std::size_t first = 0;
    // Stops at the first word that is not an option, which is then the command. A common option
    // that took its value from the next word would lose it to this rule; before the command only
    // the "=" form would work.
    for (; first < words.size() && looksLikeOption(words[first]); ++first) {
        const std::string& word = words[first];
        if (isHelp(word)) {
            out << overallHelp();
            return 0;
        }
        if (word == "--version") {
            out << "semhost " << TAVREL_VERSION << "\n" << TAVREL_COPYRIGHT << "\n";
            return 0;
        }
        // Only the part before "=" is looked up. "--quiet=x" passes here and is refused by parse,
        // which knows that the option takes no value.
        if (!findIn(commonOptions, word.substr(0, word.find('='))))
            throw Failure("unknown option " + quoted(word) + commandList);
        carried.push_back(word);
    }
    if (first == words.size()) throw Failure("missing command" + commandList);
    // "help" is no entry of the table, so it is caught before the search; words after it are not
    // looked at.
    if (words[first] == "help") {
        out << overallHelp();
        return 0;
    }
    const auto command = std::find_if(commands().begin(), commands().end(),
                                      [&](const Command& each) { return words[first] == each.name; });
    if (command == commands().end()) throw Failure("unknown command " + quoted(words[first]) + commandList);
    // "semhost --quiet run a b c" becomes {"--quiet", "a", "b", "c"}. The carried options go in
    // front, as a "--" among the command's words would turn them into positional arguments.
    std::vector<std::string> rest = carried;
    rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(first) + 1, words.end());
    // Help is looked for before parse, so it is shown even when arguments are missing or wrong. A
    // "-h" after "--" is an ordinary argument, but one placed as an option's value still counts as
    // a request for help.
    const auto end = std::find(rest.begin(), rest.end(), "--");
    if (std::any_of(rest.begin(), end, isHelp)) {
        out << commandHelp(*command);
        return 0;
    }
    return command->run(parse(*command, rest), out, err);
}

}  // namespace

// The string is static so that the reference stays valid after the call.
const std::string& Arguments::empty() {
    static const std::string nothing;
    return nothing;
}

// With several values the last one given counts. The result may refer to fallback itself, so a
// caller that passes a temporary has to copy the result before the statement ends.
const std::string& Arguments::value(const std::string& name, const std::string& fallback) const {
    const auto found = options.find(name);
    return found == options.end() || found->second.empty() ? fallback : found->second.back();
}

// All the values in the order given, or an empty static list where the option was not used. The
// reference to stored values lives as long as these Arguments.
const std::vector<std::string>& Arguments::values(const std::string& name) const {
    static const std::vector<std::string> none;
    const auto found = options.find(name);
    return found == options.end() ? none : found->second;
}

// True wherever --quiet stood, as dispatchCommand hands the options before the command on to
// parse.
bool quiet(const Arguments& arguments) { return arguments.has("--quiet"); }

// The table is built on the first call and stays unchanged, so references and pointers to its
// commands and options hold until the program ends. Help lists the commands in this order.
const std::vector<Command>& commands() {
    // Each entry gives the name, the positional arguments, the summary, the options, the function
    // to run, the second usage and the exit status text, in that order. An option with nullptr in
    // second place takes no value. A second usage begins with the option that chooses it, followed
    // by the words of its usage line, and that option must also be among the entry's options.
    static const std::vector<Command> table = {
        {"info",
         {"MODULE"},
         "shows the module's identity and its pins.",
         {{"--json", nullptr,
           "the same as one JSON document; each default and choice with its label beside its value"}},
         infoCommand,
         {},
         "Exit status: 0 done, 2 on an error (one line on stderr)."},
        {"run",
         {"MODULE", "INPUT.mid", "OUTPUT.mid"},
         "plays INPUT.mid through one instance of the module and writes OUTPUT.mid: every setting starts at its "
         "default, every channel message goes in at its tick, and what the module sends on its first MIDI output "
         "takes its place in the same track; what it sends on another is written with --output. Meta and sysex "
         "events are copied, and what the module does not change comes back byte for byte. \"-\" is standard input as "
         "INPUT.mid and "
         "standard output as OUTPUT.mid; --trace and --json then go to stderr. With --out-dir it plays every "
         "INPUT.mid, several at a time, each through an instance of its own, into DIR under the input's file name; "
         "a file that fails is reported and the others still play. A PIN is named as info shows it, or by its "
         "number; a VALUE is one of its choices' labels for a list, else a whole number of the pin's type (a byte, "
         "a 16-bit or 32-bit integer, a host value). Both match regardless of case where only one does, and spaces "
         "around \"=\" do not count.",
         {{"--set", "\"PIN=VALUE\"",
           "start with a setting, e.g. --set \"Mode=Soft\" or --set \"3=64\" (PIN as info names or numbers it, "
           "VALUE a label of its list or a number)",
           Option::repeatable},
          {"--at", "\"TIME:PIN=VALUE\"",
           "change a setting before the events of TIME, announced with a pin status event; what the module sends "
           "then goes into track 0. TIME is ticks (1920), BAR:BEAT[:TICK] counted from 1:1 along the song's time "
           "signatures (2:1, 4/4 where it has none), or seconds along its tempo map (12.5s, 120 beats per minute "
           "where it has none)",
           Option::repeatable},
          {"--settings", "FILE.json",
           "start with the settings and make the changes of a file, before --set and --at: {\"set\": {\"Mode\": "
           "\"Soft\"}, \"at\": [{\"time\": \"2:1\", \"pin\": \"Level\", \"value\": 100}]}; several files apply in "
           "order, a later one overriding an earlier one",
           Option::repeatable},
          {"--extend", nullptr, "allow changes past the end of the song, which then lasts until the last one"},
          {"--strict", nullptr, "refuse the irregular files that are otherwise read with a warning"},
          {"--trace", nullptr, "one line per message in and out", Option::firstUsageOnly},
          {"--output", "\"PIN=FILE\"",
           "write what the module sends on another MIDI output than its first to FILE, laid out as OUTPUT.mid (with "
           "--out-dir: PIN=DIR, each song under DIR as under --out-dir)",
           Option::repeatable},
          {"--json", nullptr,
           "a summary as one JSON document: messages in and out per channel and per MIDI output, messages the "
           "module changed, resends, warnings"},
          {"--out-dir", "DIR", "play every INPUT.mid into DIR (made if missing) under its own file name"},
          {"-j", "N", "with --out-dir: N songs at a time (default: one per processor)", Option::secondUsageOnly}},
         runCommand,
         {"--out-dir", "MODULE", "--out-dir", "INPUT.mid..."},
         "Exit status: 0 done, 1 when a file of a batch failed, 2 on any other error (one line on stderr, no "
         "OUTPUT.mid written)."},
        {"validate",
         {"MODULE..."},
         "checks the module against the binary contract without trusting it. The library is first loaded in a "
         "child process, and each check runs in one of its own, bounded by --timeout and --memory, every "
         "process it started ended when it ends and at most 64 KB of its output kept: a crash, a hang, an early "
         "exit, output without end, running out of memory or a process left running fails that check. A check's "
         "verdict comes back over a channel "
         "of its own, never from the module's output or exit status. Several MODULEs are checked one after "
         "another, each with a report of its own. A PATTERN is a check's name as --list shows it, regardless of "
         "case, \"*\" standing for any characters and \"?\" for one; put MODULE before --only and --skip, which "
         "take the words after them.",
         {{"--seed", "N", "repeats a run's random messages (default: a fresh seed, printed in every report)",
           Option::firstUsageOnly},
          {"--timeout", "SECONDS", "bounds each check (default 10)", Option::firstUsageOnly},
          {"--memory", "MB", "bounds each check's memory (default 2048)", Option::firstUsageOnly},
          {"--only", "PATTERN", "runs only the checks it matches", Option::repeatable | Option::manyValues},
          {"--skip", "PATTERN", "runs all checks but the ones it matches", Option::repeatable | Option::manyValues},
          {"--repeat", "N", "runs each check N times, each run reported; a check fails if any run fails",
           Option::firstUsageOnly},
          {"--json", nullptr, "the report as one JSON document on stdout instead of the text", Option::firstUsageOnly},
          {"--junit", "FILE",
           "also writes the report as JUnit XML to FILE, checked before any check runs; \"-\" writes it to "
           "stdout and the text report to stderr",
           Option::firstUsageOnly},
          {"--save-failing", "DIR",
           "a check that fails on the messages it delivered writes them into DIR as a MIDI file that "
           "semhost run plays through the module again",
           Option::firstUsageOnly},
          {"--in-process", nullptr,
           "runs the checks in this process, one after another, to run semhost under a debugger: nothing is "
           "contained, a crash or a hang is semhost's own, and --timeout and --memory do not apply",
           Option::firstUsageOnly},
          {"--list", nullptr, "lists the checks, each with what it proves, and runs none"},
          {"--check", "NAME", "runs one check in this process", Option::hidden},
          {"--sandbox-channel", "PIPE", "where a check's process started again reports", Option::hidden}},
         validateCommand,
         {"--list", "--list"},
         "Exit status: 0 when no check failed, 1 when one did, 2 on any other error (one line on stderr)."},
        {"live",
         {"MODULE"},
         "plays the module live as a JACK client (\"semhost\" unless --name), with a MIDI port for each MIDI pin "
         "named after the pin, on a JACK server that is running already: every message reaches the module at its "
         "frame in the period, and what it sends leaves at the frame it names, in the same period. Standard input "
         "takes one PIN=LABEL a line while playing (as --set takes it; \"#\" starts a comment, \"quit\" ends), "
         "each change made at the start of the next period and confirmed on standard output. --set, --settings "
         "and --at take run's forms, but an --at time is seconds since playing began (12.5s). SIGINT or SIGTERM "
         "ends it. A server that goes away is waited for and played on again, unless --no-reconnect.",
         {{"--name", "CLIENT", "the JACK client's name (default semhost)"},
          {"--server", "NAME", "the JACK server (default: JACK_DEFAULT_SERVER, else JACK's default)"},
          {"--connect-in", "PORT|REGEX",
           "connect that port, or every MIDI port an extended regular expression finds, to the inputs; again "
           "whenever a port appears",
           Option::repeatable},
          {"--connect-out", "PORT|REGEX", "connect the outputs to that port, or to every one the expression finds",
           Option::repeatable},
          {"--set", "\"PIN=LABEL\"", "start with a setting, as run takes it", Option::repeatable},
          {"--at", "\"SECONDSs:PIN=LABEL\"",
           "change a setting that many seconds after playing began, at its exact frame", Option::repeatable},
          {"--settings", "FILE.json", "start with the settings and make the changes of a file, as run takes it",
           Option::repeatable},
          {"--on-overrun", "report|bypass|mute",
           "what a period that takes longer than it lasts does: report it (default), or from then on pass the "
           "input by the module, or send nothing"},
          {"--no-reconnect", nullptr, "exit with status 3 when the server goes away"},
          {"--chain", "N", "N instances, each one's MIDI Out into the next one's MIDI In (default 1)"},
          {"--json", nullptr, "each change made as one JSON line, and the summary at the end as JSON"}},
         liveCommand,
         {},
         "Exit status: 0 when it ended as asked (a signal, \"quit\"), 2 on an error of the command line, the module "
         "or a setting (one line on stderr, before JACK is asked anything), 3 on JACK trouble: no server, a name "
         "taken, the server gone with --no-reconnect, an end that took longer than 2 s."},
    };
    return table;
}

// The outermost level: what dispatchCommand returns is the exit status, and a Failure or a lack of
// memory becomes a message on err and status 2. Other exceptions go on to the caller.
int runCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
    try {
        // Skips the program's name; std::min keeps the range valid and empty when argc is 0.
        return dispatchCommand(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), out, err);
    } catch (const Failure& failure) {
        err << "semhost: " << oneLine(failure.what()) << '\n';
    } catch (const std::bad_alloc&) {
        // A fixed text, so that reporting the lack of memory does not have to build a string.
        err << "semhost: out of memory\n";
    }
    // Reached from both handlers, and only from them.
    return 2;
}

}  // namespace semhost
