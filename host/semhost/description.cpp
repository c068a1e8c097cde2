/*
 * Opens a module library, makes an instance and turns its pin records into descriptions that
 * commands can search and print. A library or instance that cannot be used throws Failure, while a
 * bad text within a pin is kept as a problem beside it, so one faulty pin does not hide the
 * others. readModuleInfo runs the whole path: identity, instance, pin records, then for each
 * record its texts, its choice list and its default. The choice list has to be parsed before the
 * default, which is looked up in it.
 */
#include "host/semhost/description.h"

#include <cctype>
#include <cstring>

#include "host/semhost/decimal.h"
#include "host/semhost/failure.h"
#include "host/text/escaping.h"

namespace semhost {

namespace {

// Compares byte by byte. The casts matter because tolower is undefined for a negative char other
// than EOF.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Two passes, so that an exact match late in the list beats an earlier one differing in case. With
// "Low" and "LOW", "LOW" finds the second, while "low" fits both and finds nothing. Among exact
// duplicates the first wins.
template <typename Item, typename Key>
const Item* findByName(const std::vector<Item>& items, const std::string& wanted, Key key) {
    for (const Item& item : items)
        if (key(item) == wanted) return &item;
    const Item* match = nullptr;
    for (const Item& item : items) {
        if (!sameIgnoringCase(key(item), wanted)) continue;
        if (match) return nullptr;
        match = &item;
    }
    return match;
}

// Why the text is not a 16-bit decimal integer, or empty.
std::string parseValue(const std::string& text, int32_t& value) {
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    // The sign is cut off first, so the limit is 32768, the magnitude of the lowest 16-bit value;
    // a positive 32768 is refused after the switch. A lone "-" leaves nothing and reports no
    // value, and "+5" is not an integer. value is written only on success.
    switch (readDecimal(text.substr(negative ? 1 : 0), 32768, magnitude)) {
    case Decimal::empty: return "no value";
    case Decimal::notDigits: return "value " + quoted(text) + " is not an integer";
    case Decimal::aboveLimit: return "value " + text + " does not fit 16 bits";
    case Decimal::number: break;
    }
    if (!negative && magnitude > 32767) return "value " + text + " does not fit 16 bits";
    value = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
    return {};
}

}  // namespace

const Choice* ChoiceList::find(const std::string& label) const {
    return findByName(choices, label, [](const Choice& choice) -> const std::string& { return choice.label; });
}

// Where several labels share a value, the first in the list stands for it.
const Choice* ChoiceList::findValue(int32_t value) const {
    for (const Choice& choice : choices)
        if (choice.value == value) return &choice;
    return nullptr;
}

ChoiceList parseChoiceList(const std::string& text) {
    ChoiceList list;
    list.present = true;
    list.text = text;
    // Entries parsed before the bad one are dropped too, so a list is either whole or empty with a
    // problem. Entries count from 1 in the message.
    auto fail = [&list](std::size_t entry, const std::string& reason) {
        list.choices.clear();
        list.problem = "entry " + std::to_string(entry) + ": " + reason;
        return list;
    };
    if (text.empty()) {
        list.problem = "empty";
        return list;
    }
    std::size_t start = 0;
    // Each round takes the text up to the next comma, and the last one has none. A trailing comma
    // therefore starts one more entry: "off=0," fails with entry 2 empty.
    for (std::size_t entry = 1;; ++entry) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty()) return fail(entry, "empty");
        for (char c : item)
            if (std::isspace(static_cast<unsigned char>(c))) return fail(entry, quoted(item) + " holds a space");
        // The first '=' ends the label, so "a=b=1" has the value text "b=1" and is refused as no
        // integer.
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) return fail(entry, quoted(item) + " has no '='");
        Choice choice;
        choice.label = item.substr(0, equals);
        if (choice.label.empty()) return fail(entry, quoted(item) + " has no label");
        const std::string problem = parseValue(item.substr(equals + 1), choice.value);
        if (!problem.empty()) return fail(entry, problem);
        // A label given twice is allowed: the first entry with it is the one
        // a label names.
        list.choices.push_back(choice);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return list;
}

std::unique_ptr<Library> openLibrary(const std::string& path) {
    std::string error;
    std::unique_ptr<Library> library = Library::load(path, error);
    if (!library) throw Failure(path + ": cannot load the module library: " + error);
    return library;
}

std::unique_ptr<Instance> makeInstance(const Library& library, Host& host) {
    if (!library.makeModule()) throw Failure(library.path() + ": no export makeModule");
    std::unique_ptr<Instance> instance = Instance::make(library.makeModule(), host);
    if (!instance) throw Failure(library.path() + ": makeModule(0, 1) refused to create an instance");
    const std::string problem = instance->recordProblem();
    if (!problem.empty()) {
        // The throw destroys the instance, so abandon has to come before it.
        instance->abandon();
        throw Failure(library.path() + ": " + problem);
    }
    return instance;
}

namespace {

// Equal fields stand for equal texts, which are not read again here. variable and flags are left
// out because the caller takes them from the new record anyway.
bool sameTexts(const PinProperties& a, const PinProperties& b) {
    return a.name == b.name && a.defaultText == b.defaultText && a.choiceList == b.choiceList &&
           a.direction == b.direction && a.dataType == b.dataType;
}

}  // namespace

PinDescription readPinDescription(const PinProperties& record, int32_t index) {
    PinDescription pin;
    pin.record = record;
    pin.index = index;
    pin.name = readModuleText(record.name);
    pin.direction = record.direction;
    pin.dataType = record.dataType;
    pin.variable = record.variable;
    pin.flags = record.flags;
    pin.defaultText = readModuleText(record.defaultText);
    // Without a list, present stays false. A list that cannot be read is still marked present,
    // with its problem, so isSetting() can hold for the pin although usable() does not.
    if (record.choiceList) {
        const ModuleText list = readModuleText(record.choiceList, choiceListLimit);
        if (list.isRead()) {
            pin.choiceList = parseChoiceList(list.bytes);
        } else {
            pin.choiceList.present = true;
            pin.choiceList.problem = "the text " + list.problem();
        }
    }
    // The default is judged only against a usable list; without one, both defaultChoice and
    // defaultProblem stay empty. With "off=0,on=1" a default of "1" gives the choice "on", and "2"
    // gives a problem. The parse result goes straight into defaultProblem, which is empty again
    // when the value parsed.
    if (pin.choiceList.usable()) {
        int32_t value = 0;
        if (!pin.defaultText.isRead()) {
            pin.defaultProblem = record.defaultText ? "default " + pin.defaultText.problem() : "no default";
        } else if (!(pin.defaultProblem = parseValue(pin.defaultText.bytes, value)).empty()) {
            pin.defaultProblem = "default: " + pin.defaultProblem;
        } else if (const Choice* choice = pin.choiceList.findValue(value)) {
            pin.defaultChoice = *choice;
        } else {
            pin.defaultProblem = "default " + pin.defaultText.bytes + " is no value of the choice list";
        }
    }
    return pin;
}

std::vector<PinDescription> readPinDescriptions(Instance& instance, const std::string& modulePath,
                                                const std::vector<PinDescription>* known) {
    const std::vector<PinProperties> records = instance.describePins();
    if (records.size() > std::size_t(pinLimit))
        throw Failure(modulePath + ": describes more than " + std::to_string(pinLimit) + " pins");
    std::vector<PinDescription> pins;
    for (const PinProperties& record : records) {
        const std::size_t at = pins.size();
        // Known pins are matched by position, not by name, so a pin that moved is read afresh.
        if (known && at < known->size() && sameTexts((*known)[at].record, record)) {
            PinDescription pin = (*known)[at];
            // These belong to this instance. With the known pin's variable left in place,
            // writeSetting would write to the other instance's setting.
            pin.record = record;
            pin.variable = record.variable;
            pin.flags = record.flags;
            pins.push_back(std::move(pin));
        } else {
            pins.push_back(readPinDescription(record, static_cast<int32_t>(at)));
        }
    }
    return pins;
}

const PinDescription* findPin(const std::vector<PinDescription>& pins, const std::string& name) {
    if (const PinDescription* pin =
            findByName(pins, name, [](const PinDescription& pin) -> const std::string& { return pin.name.bytes; }))
        return pin;
    // Its number, as info shows it: "3", not "03" or "+3".
    uint64_t index = 0;
    // The number counts from 0, as index does. pinLimit only bounds the parse, so the index is
    // still checked against the pins there are. A name that matches several pins by case also gets
    // here, and finds nothing unless it is a number. The pointer returned points into pins and
    // lasts only while that vector is unchanged.
    if (!parseWrittenDecimal(name, pinLimit, index)) return nullptr;
    return index < pins.size() ? &pins[index] : nullptr;
}

std::string printable(const ModuleText& text) {
    return text.isRead() ? printable(text.bytes) : "(" + text.problem() + ")";
}

ModuleInfo readModuleInfo(const Library& library) {
    ModuleInfo info;
    info.path = library.path();
    if (!library.getModuleProperties()) throw Failure(library.path() + ": no export getModuleProperties");
    info.identity = readIdentity(library.getModuleProperties());
    // Declared before the instance, so it is destroyed after it and the instance has its host to
    // the end, also when reading the pins throws.
    Host quiet;
    const std::unique_ptr<Instance> instance = makeInstance(library, quiet);
    info.pins = readPinDescriptions(*instance, library.path());
    instance->close();
    return info;
}

const char* directionName(int32_t direction) {
    switch (direction) {
    case pinDirectionInput: return "input";
    case pinDirectionOutput: return "output";
    default: return nullptr;
    }
}

// Null has to be checked before the result goes into a std::string or a stream.
const char* dataTypeName(int32_t dataType) {
    switch (dataType) {
    case pinDataEnumValue: return "enumValue";
    case pinDataMidi: return "midi";
    case pinDataByteValue: return "byteValue";
    case pinDataHostValue: return "hostValue";
    case pinDataIntValue: return "intValue";
    default: return nullptr;
    }
}

}  // namespace semhost
