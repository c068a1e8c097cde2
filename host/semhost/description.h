// What a module says about itself: its identity and its pins, read once and
// kept as plain values, with every text the host cannot trust flagged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/module_loader.h"
#include "host/semhost/instance.h"

namespace semhost {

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
    int32_t index = 0;
    std::string name;
    int32_t direction = 0;
    int32_t dataType = 0;
    void* variable = nullptr;
    int32_t flags = 0;
    std::optional<std::string> defaultText;
    ChoiceList choiceList;
    // For a pin with a usable choice list: the choice its default names, or
    // why there is none.
    std::optional<Choice> defaultChoice;
    std::string defaultProblem;

    // A setting as a host shows it: a value picked from a list, held in the
    // module's own variable.
    bool isSetting() const { return dataType == 0 && variable != nullptr && choiceList.present; }
};

// The largest pin count believed; a module answering yes to every index would
// otherwise keep the host asking for ever.
constexpr int32_t maxPins = 1024;

// Asks dispatchGetPinProperties from index 0 until one answers 0. Throws
// Failure (naming modulePath) beyond maxPins.
std::vector<PinDescription> describePins(Instance& instance, const std::string& modulePath);

// Finds a pin by its name: exact first, then a unique case-insensitive match.
const PinDescription* findPin(const std::vector<PinDescription>& pins, const std::string& name);

struct ModuleDescription {
    std::string path;
    bool described = false;  // getModuleProperties(0) answered 1
    std::string name, identifier, aboutText;
    int32_t interfaceVersion = 0;
    std::vector<PinDescription> pins;
};

// getModuleProperties for index 0, then the pins of a fresh instance that is
// closed again. Throws Failure for a missing export or a refused instance.
ModuleDescription describeModule(const ModuleLibrary& library);

const char* directionName(int32_t direction);  // null when unknown
const char* dataTypeName(int32_t dataType);    // null when unnamed

}  // namespace semhost
