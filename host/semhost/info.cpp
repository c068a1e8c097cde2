/*
 * Prints what a module says of itself, as a text table or as JSON. infoCommand opens the library,
 * reads it into a ModuleInfo and hands that to one of two formatters, which only build a string
 * and share no state. Both cover the identity and then each pin with its default and choice list,
 * and both go on past a text or list that could not be read, showing the problem in its place. The
 * small helpers turn codes into names, pad columns and shorten runs of numbered choices, mostly
 * for the text form.
 */
#include "host/semhost/info.h"

#include <algorithm>
#include <ostream>

#include "host/semhost/command_line.h"
#include "host/semhost/decimal.h"
#include "host/semhost/json.h"
#include "host/text/escaping.h"

namespace semhost {

namespace {

// A code without a name is shown as its number, so an unknown one still prints: "direction 7".
std::string directionText(int32_t direction) {
    const char* name = directionName(direction);
    return name ? name : "direction " + std::to_string(direction);
}

std::string dataTypeText(int32_t dataType) {
    const char* name = dataTypeName(dataType);
    return name ? name : "type " + std::to_string(dataType);
}

std::string defaultText(const PinDescription& pin) {
    if (pin.defaultChoice)
        // The label first: it is what --set takes.
        return printable(pin.defaultChoice->label) + " (value " + std::to_string(pin.defaultChoice->value) + ")";
    // Only an absent default becomes "-"; one that is there but could not be read is left to
    // printable().
    return pin.defaultText.status == ModuleText::Status::absent ? "-" : printable(pin.defaultText);
}

// A text in JSON: null when it could not be read.
Json textOrNull(const ModuleText& text) { return text.isRead() ? Json(text.bytes) : Json(); }

std::string padded(std::string text, std::size_t width) {
    // Counts bytes and never cuts: a longer text comes back whole and pushes its row out of line.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// A label that is a plain number, as "1" to "128" are.
bool numberLabel(const std::string& label, long& number) {
    uint64_t value = 0;
    // The limit of 999999 keeps the value within a 32-bit long, as on Windows.
    if (!parseWrittenDecimal(label, 999999, value)) return false;
    number = static_cast<long>(value);
    return true;
}

// " label=value" per choice, with a run of numbered labels whose values count
// up alongside written once: " 1..128=0..127".
std::vector<std::string> choiceEntries(const ChoiceList& list) {
    std::vector<std::string> entries;
    const std::vector<Choice>& choices = list.choices;
    for (std::size_t i = 0; i < choices.size();) {
        std::size_t end = i + 1;
        long first = 0, next = 0;
        // The run grows while label and value both stay as far from the first entry as their
        // position does. With "1"=0, "2"=1, "3"=2, "5"=4, it stops at "5", whose position calls
        // for 4.
        if (numberLabel(choices[i].label, first))
            while (end < choices.size() && numberLabel(choices[end].label, next) &&
                   next == first + static_cast<long>(end - i) &&
                   choices[end].value == choices[i].value + static_cast<int32_t>(end - i))
                ++end;
        // Two entries are no run: the first is written alone, and the search starts again at the
        // second. Three make " 1..3=0..2".
        if (end - i >= 3) {
            entries.push_back(" " + printable(choices[i].label) + ".." + printable(choices[end - 1].label) + "=" +
                              std::to_string(choices[i].value) + ".." + std::to_string(choices[end - 1].value));
            i = end;
        } else {
            entries.push_back(" " + printable(choices[i].label) + "=" + std::to_string(choices[i].value));
            ++i;
        }
    }
    return entries;
}

}  // namespace

std::string formatInfo(const ModuleInfo& module) {
    const Identity& identity = module.identity;
    std::string out;
    // The three texts are shown only for an answer of 1; otherwise the answer itself is printed,
    // and the interface and pins still follow.
    if (identity.answer == 1) {
        out += "Module:       " + printable(identity.name) + "\n";
        out += "Identifier:   " + printable(identity.identifier) + "\n";
        out += "About:        " + printable(identity.aboutText) + "\n";
    } else {
        out += "Module:       (getModuleProperties answers " + std::to_string(identity.answer) + " for index 0)\n";
    }
    out += "Interface:    " + std::to_string(identity.interfaceVersion);
    if (identity.interfaceVersion != moduleInterfaceVersion)
        out += " (this host speaks " + std::to_string(moduleInterfaceVersion) + ")";
    out += "\n\nPins: " + std::to_string(module.pins.size()) + "\n";

    // Starts at the width of the heading "Name", so that short names do not pull the column in
    // under it.
    std::size_t nameWidth = 4;
    std::vector<std::string> names;
    // Widths are measured on the printable form, since escaping can make a name longer than its
    // bytes.
    for (const PinDescription& pin : module.pins) names.push_back(printable(pin.name));
    for (const std::string& name : names) nameWidth = std::max(nameWidth, name.size());
    out += "  #  " + padded("Name", nameWidth) + "  Direction  Type       Default\n";
    for (const PinDescription& pin : module.pins) {
        // The name is looked up by pin.index, so the index has to be the pin's position in
        // module.pins.
        out += "  " + padded(std::to_string(pin.index), 3) + padded(names[std::size_t(pin.index)], nameWidth) + "  " +
               padded(directionText(pin.direction), 9) + "  " + padded(dataTypeText(pin.dataType), 9) + "  " +
               defaultText(pin) + "\n";
        if (pin.flags & pinFlagAutoDuplicate) out += "       autoDuplicate: the host may add more pins like this one\n";
        if (!pin.choiceList.present) continue;
        if (!pin.choiceList.usable()) {
            out += "       choice list does not parse (" + printable(pin.choiceList.problem) +
                   "): " + printable(pin.choiceList.text) + "\n";
            // With no parsed choices to list, the raw text above stands for them.
            continue;
        }
        if (!pin.defaultProblem.empty()) out += "       default not trusted: " + printable(pin.defaultProblem) + "\n";
        // Wrapped, so that a 130-entry list stays readable in a terminal.
        std::string line = "       choices:";
        for (const std::string& entry : choiceEntries(pin.choiceList)) {
            // Breaks only between entries. Both line starts are 15 wide, so entries line up and 63
            // columns are left; a longer entry runs past 78 on a line of its own.
            if (line.size() + entry.size() > 78) {
                out += line + "\n";
                line = "               ";
            }
            line += entry;
        }
        // Writes the last line, which the loop leaves unfinished.
        out += line + "\n";
    }
    return out;
}

std::string formatInfoJson(const ModuleInfo& module) {
    const Identity& identity = module.identity;
    const bool described = identity.answer == 1;
    Json pins = Json::array();
    for (const PinDescription& pin : module.pins) {
        const char* direction = directionName(pin.direction);
        const char* type = dataTypeName(pin.dataType);
        // A direction or type without a name is given as its bare number, so a reader must expect
        // either a string or a number there.
        Json entry = {{"index", pin.index},
                      {"name", textOrNull(pin.name)},
                      {"direction", direction ? Json(direction) : Json(pin.direction)},
                      {"dataType", type ? Json(type) : Json(pin.dataType)},
                      {"hasVariable", pin.variable != nullptr},
                      {"autoDuplicate", (pin.flags & pinFlagAutoDuplicate) != 0}};
        // The default takes one of three shapes: label and value for a known choice, text for one
        // that was read, null for anything else.
        if (pin.defaultChoice)
            entry["default"] = {{"label", pin.defaultChoice->label}, {"value", pin.defaultChoice->value}};
        else
            entry["default"] = pin.defaultText.isRead() ? Json{{"text", pin.defaultText.bytes}} : Json();
        // Left out when there is no problem, as are the choice list keys for a pin without a list.
        if (!pin.defaultProblem.empty()) entry["defaultProblem"] = pin.defaultProblem;
        if (pin.choiceList.present) {
            entry["choiceList"] = pin.choiceList.text;
            // Either choices or choiceListProblem is written, never both; the raw list is there in
            // each case.
            if (pin.choiceList.usable()) {
                Json choices = Json::array();
                for (const Choice& choice : pin.choiceList.choices)
                    choices.push_back({{"label", choice.label}, {"value", choice.value}});
                entry["choices"] = std::move(choices);
            } else {
                entry["choiceListProblem"] = pin.choiceList.problem;
            }
        }
        pins.push_back(std::move(entry));
    }
    // "described" tells a null that stands for an unreadable text from a module that gave no
    // properties at all, whose texts are not looked at.
    const Json document = {{"module", module.path},
                           {"described", described},
                           {"name", described ? textOrNull(identity.name) : Json("")},
                           {"identifier", described ? textOrNull(identity.identifier) : Json("")},
                           {"aboutText", described ? textOrNull(identity.aboutText) : Json("")},
                           {"interfaceVersion", identity.interfaceVersion},
                           {"pins", std::move(pins)}};
    return jsonText(document, {"pins"}) + "\n";
}

// Everything info prints is the data asked for: --quiet leaves it as it is.
int infoCommand(const Arguments& arguments, std::ostream& out, std::ostream&) {
    // Declared before the info, so the library stays open until the info has been printed and
    // destroyed.
    const std::unique_ptr<Library> library = openLibrary(arguments.positional[0]);
    const ModuleInfo module = readModuleInfo(*library);
    out << (arguments.has("--json") ? formatInfoJson(module) : formatInfo(module));
    return 0;
}

}  // namespace semhost
