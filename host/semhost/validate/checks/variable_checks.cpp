// Pin variables: the host writes a setting into the variable a description
// gives, as wide as the pin's data type, and nothing else of the module's
// memory. Two variables that overlap make one write change two settings,
// which no comparison of addresses shows when they are not equal.
#include <cstring>

#include "host/semhost/validate/checks.h"
#include "host/semhost/validate/support.h"

namespace semhost::validate {

namespace {

// How many bytes a host writes into a variable of the type; 0 for a type
// that has none.
size_t variableWidth(int32_t dataType) {
    switch (dataType) {
    case pinDataEnumValue: return 2;
    case pinDataByteValue: return 1;
    case pinDataHostValue:
    case pinDataIntValue: return 4;
    default: return 0;
    }
}

struct Variable {
    int instance;
    int32_t pin;
    unsigned char* bytes;
    size_t width;
    std::vector<unsigned char> saved;
};

// "pin 2's variable (2 bytes)", or "instance 2's pin 2 variable (2 bytes)".
std::string variableText(const Variable& variable, bool withInstance) {
    const std::string width = " (" + std::to_string(variable.width) + (variable.width == 1 ? " byte)" : " bytes)");
    return withInstance ? "instance " + std::to_string(variable.instance + 1) + "'s " + pinText(variable.pin) +
                              " variable" + width
                        : pinText(variable.pin) + "'s variable" + width;
}

}  // namespace

std::string pinVariablesApart(Context& context) {
    OpenInstance instances[2];
    std::string problem;
    for (OpenInstance& instance : instances)
        if (!instance.open(context, problem)) return problem;
    std::vector<Variable> variables;
    for (int k = 0; k < 2; ++k)
        for (size_t i = 0; i < instances[k].pins.size(); ++i) {
            const PinProperties& pin = instances[k].pins[i];
            const size_t width = variableWidth(pin.dataType);
            if (pin.variable && width)
                variables.push_back({k, int32_t(i), static_cast<unsigned char*>(pin.variable), width, {}});
        }
    Problems problems;
    // Each written in turn with every bit of it turned over, the others read,
    // and all put back before the module is called again.
    for (Variable& variable : variables) variable.saved.assign(variable.bytes, variable.bytes + variable.width);
    for (const Variable& written : variables) {
        for (size_t byte = 0; byte < written.width; ++byte) written.bytes[byte] = written.saved[byte] ^ 0xFF;
        for (const Variable& other : variables) {
            if (&other == &written) continue;
            const bool apart = other.instance != written.instance;
            if (std::memcmp(other.bytes, other.saved.data(), other.width) != 0)
                problems.add("writing " + variableText(written, apart) + " changed " + variableText(other, apart) +
                             ": the two overlap");
        }
        for (Variable& variable : variables) std::memcpy(variable.bytes, variable.saved.data(), variable.width);
    }
    for (OpenInstance& instance : instances) instance.close();
    return problems.text();
}

}  // namespace semhost::validate
