// Describing a pin to the host, from getPinProperties, with the variable of a
// setting typed by the pin's data type.
//
// The host writes a setting's value straight into the module's variable, with
// the width of the pin's data type: 16 bits for a list, 8 for a byte, 32 for
// an integer or a host value. A variable of another width compiles against
// the bare record (its field is a void*) and then reads garbage or half a
// value; through these functions it does not compile.
//
//   bool MyModule::getPinProperties(int32_t index, PinProperties* record) {
//       switch (index) {
//       case 0: describeMidiPin(record, pinDirectionInput, "MIDI In"); return true;
//       case 1: describeMidiPin(record, pinDirectionOutput, "MIDI Out"); return true;
//       case 2: describeListPin(record, pinDirectionInput, "Channel", channel, "Any=-1,1=0,2=1", "-1"); return true;
//       default: return false;
//       }
//   }
//
// Each function writes the fields it names and leaves the rest of the record
// (flags and reserved among them) as the host gave it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/module_abi.h"

// The C++ type of a setting's variable, by the pin's data type. MIDI pins and
// the data types without a name hold no value, and have no such type.
template <int32_t DataType>
struct PinValue {};
// A list's variable holds the chosen entry's value, the number after '=' in
// "label=value" (-1 for "Any=-1"), never the entry's position in the list.
template <>
struct PinValue<pinDataEnumValue> {
    using Type = int16_t;
};
template <>
struct PinValue<pinDataByteValue> {
    using Type = uint8_t;
};
template <>
struct PinValue<pinDataIntValue> {
    using Type = int32_t;
};
// The 32-bit word the host keeps for the pin; its meaning is the host's.
template <>
struct PinValue<pinDataHostValue> {
    using Type = int32_t;
};

using ListValue = PinValue<pinDataEnumValue>::Type;
using ByteValue = PinValue<pinDataByteValue>::Type;
using IntValue = PinValue<pinDataIntValue>::Type;
using HostValue = PinValue<pinDataHostValue>::Type;

inline void describeMidiPin(PinProperties* record, PinDirection direction, const char* name) noexcept {
    record->name = name;
    record->direction = direction;
    record->dataType = pinDataMidi;
}

namespace pin_description_detail {
// defaultText is the default written as a value ("-1"), not as a label.
template <int32_t DataType, class Variable>
void describe(PinProperties* record, PinDirection direction, const char* name, Variable& variable,
              const char* defaultText) noexcept {
    using Expected = typename PinValue<DataType>::Type;
    static_assert(!std::is_const_v<Variable>, "a pin's variable is written by the host: it cannot be const");
    static_assert(sizeof(Variable) == sizeof(Expected),
                  "the pin's variable has the wrong width for its data type: the host writes a list as int16_t "
                  "(ListValue), a byte as uint8_t (ByteValue), an integer or host value as int32_t");
    static_assert(std::is_same_v<Variable, Expected>,
                  "the pin's variable must be of its data type's C++ type: int16_t (ListValue) for a list, "
                  "uint8_t (ByteValue) for a byte, int32_t (IntValue, HostValue) for an integer or host value");
    record->name = name;
    record->direction = direction;
    record->dataType = DataType;
    record->variable = &variable;
    record->defaultText = defaultText;
}
}  // namespace pin_description_detail

// A list: the host shows the labels of choiceList ("label=value,...") and
// writes the chosen entry's value (not its position) into variable.
template <class Variable>
void describeListPin(PinProperties* record, PinDirection direction, const char* name, Variable& variable,
                     const char* choiceList, const char* defaultText) noexcept {
    pin_description_detail::describe<pinDataEnumValue>(record, direction, name, variable, defaultText);
    record->choiceList = choiceList;
}

// A byte, 0 to 255.
template <class Variable>
void describeBytePin(PinProperties* record, PinDirection direction, const char* name, Variable& variable,
                     const char* defaultText) noexcept {
    pin_description_detail::describe<pinDataByteValue>(record, direction, name, variable, defaultText);
}

// A signed 32-bit integer.
template <class Variable>
void describeIntPin(PinProperties* record, PinDirection direction, const char* name, Variable& variable,
                    const char* defaultText) noexcept {
    pin_description_detail::describe<pinDataIntValue>(record, direction, name, variable, defaultText);
}

// A word the host keeps and writes into variable. (Described without a
// variable, by hand, the pin asks the host for its word at open instead.)
template <class Variable>
void describeHostValuePin(PinProperties* record, PinDirection direction, const char* name, Variable& variable,
                          const char* defaultText = nullptr) noexcept {
    pin_description_detail::describe<pinDataHostValue>(record, direction, name, variable, defaultText);
}
