// What a module says about itself, its identity and its pins, read once and
// kept as plain values with every text the host cannot trust flagged; and the
// library and instance every command starts from.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/binding/binding.h"

namespace semhost {

// Throw Failure naming the file: it does not load; an export is missing;
// makeModule refuses or hands back a record that cannot be called.
std::unique_ptr<Library> openLibrary(const std::string& path);
std::unique_ptr<Instance> makeInstance(const Library& library, Host& host);

struct Choice {
    std::string label;
    int32_t value = 0;
};

struct ChoiceList {
    bool present = false;  // the module wrote a choice-list address
    std::string text;
    std::vector<Choice> choices;  // empty unless the text parsed
    std::string problem;          // why the text is not trusted; empty when it parsed

    bool usable() const { return present && problem.empty(); }
    // Exact label first; a case-insensitive match only when it is unique.
    const Choice* find(const std::string& label) const;
    const Choice* findValue(int32_t value) const;
};

// "label=value" entries separated by single commas, without spaces; a value
// is a decimal integer with an optional leading '-' that fits the 16 bits an
// enumValue pin holds. Labels must be unique, or a label would name two values.
ChoiceList parseChoiceList(const std::string& text);

struct PinDescription {
    PinProperties record{};  // as the module wrote it
    int32_t index = 0;
    ModuleText name;
    int32_t direction = 0;
    int32_t dataType = 0;
    void* variable = nullptr;
    int32_t flags = 0;
    ModuleText defaultText;
    ChoiceList choiceList;
    // For a pin with a usable choice list: the choice its default names, or
    // why there is none.
    std::optional<Choice> defaultChoice;
    std::string defaultProblem;

    // A setting as a host shows it: a value picked from a list, held in the
    // module's own variable.
    bool isSetting() const { return dataType == pinDataEnumValue && variable != nullptr && choiceList.present; }
    // A value written into a setting's variable as a host writes it before
    // it tells the module: 16 bits wide, which every value of a choice list fits.
    void writeSetting(int32_t value) const {
        const int16_t narrow = static_cast<int16_t>(value);
        std::memcpy(variable, &narrow, sizeof narrow);
    }
};

// One record as the host reads it: texts read, the list parsed, the default
// looked up. info, run and validate all read pins through this.
PinDescription readPinDescription(const PinProperties& record, int32_t index);

// The instance's pin descriptions, texts read and lists parsed. Throws
// Failure (naming modulePath) for a module describing more than pinLimit pins.
// With known, the descriptions of another instance of the same library, a pin
// whose record names the same texts and kinds as its known one takes their
// texts and lists as they were read then, and only its variable and flags
// afresh: a batch reads and parses a module's texts once, not once a song.
std::vector<PinDescription> readPinDescriptions(Instance& instance, const std::string& modulePath,
                                                const std::vector<PinDescription>* known = nullptr);

// Finds a pin by its name: exact first, then a unique case-insensitive match,
// then by its number as info shows it ("3"), so that a pin named "3" is
// still found by its name.
const PinDescription* findPin(const std::vector<PinDescription>& pins, const std::string& name);

// A module text as one line shows it: its bytes as printable() shows any,
// or what is wrong with it, in parentheses.
std::string printable(const ModuleText& text);

struct ModuleInfo {
    std::string path;
    Identity identity;
    std::vector<PinDescription> pins;
};

// The library's identity, then the pins of a fresh instance that is closed
// again. Throws Failure as openLibrary and makeInstance do.
ModuleInfo readModuleInfo(const Library& library);

const char* directionName(int32_t direction);  // null when unknown
const char* dataTypeName(int32_t dataType);    // null when unnamed

}  // namespace semhost
