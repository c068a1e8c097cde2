/*
 * Reads pin settings from JSON files and from the command line, and turns their text into values
 * for a module's pins. Parsing keeps pins, values and times as text beside the place they came
 * from, so that later errors can name it. mergeSettings joins the sources in order, settingTick
 * places a time in a song, and resolveSetting checks a text against its pin's labels or number
 * range. writeSetting then stores the number in the pin's variable. settingType holds the ranges
 * and widths that these last steps share.
 */
#include "host/semhost/run/settings.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "host/semhost/command_line.h"
#include "host/semhost/decimal.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/text/escaping.h"

namespace semhost {

namespace {

// Kept in the file's order, so that errors and changes at one time come in
// the order the user wrote them.
using Json = nlohmann::ordered_json;

const char* const shape =
    "{\"set\": {\"PIN\": \"LABEL\", ...}, \"at\": [{\"time\": ..., \"pin\": ..., \"label\": ...}]}";

std::string found(const Json& value) { return std::string(value.type_name()); }

// A string as it is, a whole number as its digits (a negative one with its sign).
std::string text(const Json& value, const std::string& where) {
    // The unsigned test comes before the integer one because the library counts unsigned numbers
    // as integers too; in the other order, a number above INT64_MAX would come out negative. 1.5
    // is refused as "the number 1.5", and true by its type name.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
    throw Failure(where + ": expected a string or a whole number, found " +
                  (value.is_number() ? "the number " + value.dump() : found(value)));
}

std::string keyPath(const std::string& parent, const std::string& key) { return parent + "[\"" + key + "\"]"; }

// "line L, column C" of a byte, as the parser's own errors say it.
std::string position(const std::string& content, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (content[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Follows the parse to name where it is as the errors here name items
// (`set`, `set["Program In"]`, `at[1].time`), and refuses a key given twice
// in one object, which the parser would let the last one win.
class PathTracker {
public:
    void see(Json::parse_event_t event, const Json& parsed, const std::string& file) {
        using Event = Json::parse_event_t;
        // The stack holds one frame for each object or array still open. In {"at": [{...},
        // {"time": 5}]} the key sets the path "at", the array takes it over, its items become
        // at[0] and at[1], and the key inside the second gives at[1].time.
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            // The new frame takes its path from next() before the parent moves on. In the other
            // order, the first item of an array would be called [1].
            frames_.push_back({event == Event::array_start, next(), {}, 0, {}});
            // After the push the parent is the last frame but one; the outermost container has
            // none.
            if (frames_.size() > 1) advance(frames_[frames_.size() - 2]);
            break;
        case Event::object_end:
        case Event::array_end: frames_.pop_back(); break;
        case Event::key: {
            Frame& frame = frames_.back();
            const std::string key = parsed.get<std::string>();
            // Keys of the document stand alone, pins under "set" are quoted in brackets since they
            // may hold spaces or dots, and other keys follow a dot.
            frame.key = frames_.size() == 1   ? key
                        : frame.path == "set" ? keyPath(frame.path, key)
                                              : frame.path + "." + key;
            // The keys belong to the frame, so two items of "at" may both have a "time", but one
            // item may not have two.
            if (!frame.keys.insert(key).second) throw Failure(file + ": " + frame.key + ": given twice");
            break;
        }
        case Event::value:
            // A document that is a bare number or string has no frame to advance.
            if (!frames_.empty()) advance(frames_.back());
            break;
        }
    }

    // The path of the value about to be read.
    std::string next() const {
        if (frames_.empty()) return "the document";
        const Frame& frame = frames_.back();
        return frame.array ? frame.path + "[" + std::to_string(frame.index) + "]" : frame.key;
    }

private:
    // One open object or array. An array uses index and leaves key empty; an object uses keys and
    // key, and its index stays 0.
    struct Frame {
        bool array;
        std::string path;
        std::set<std::string> keys;
        std::size_t index;  // of an array's next item
        std::string key;    // the path of an object's last key
    };
    static void advance(Frame& frame) {
        if (frame.array) ++frame.index;
    }
    std::vector<Frame> frames_;
};

// Splits "PIN=VALUE" at the last '=': labels never hold one, pin names might.
bool splitSetting(const std::string& text, std::string& pin, std::string& label) {
    // Cutting at the last '=' leaves earlier ones in the pin: "A=B=6" sets the pin "A=B" to "6". A
    // text without '=', or with nothing but blanks on one side of it, is refused.
    const std::size_t equals = text.rfind('=');
    if (equals == std::string::npos) return false;
    pin = trimmed(text.substr(0, equals));
    label = trimmed(text.substr(equals + 1));
    return !pin.empty() && !label.empty();
}

// Up to eight labels are listed in full; a longer list shows its first four and last two. With
// ten, i = 4 writes the dots and becomes 7, and the loop's step makes it 8, so labels 8 and 9
// follow.
std::string labelSummary(const ChoiceList& list) {
    std::string text;
    const std::size_t count = list.choices.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (count > 8 && i == 4) {
            text += ", ...";
            i = count - 3;  // the loop's step makes it the last two
            continue;
        }
        text += (i ? ", " : "") + printable(list.choices[i].label);
    }
    return text;
}

// A decimal whole number with an optional '-', within the type's range.
std::optional<int64_t> settingNumber(const std::string& text, const SettingType& type) {
    // The sign is taken off first because the digits are parsed as unsigned. The bound of 2^32
    // lies above the magnitudes settingType allows, and the sign is put back in 64 bits, so
    // nothing overflows before the range check. For a 16-bit value "-32768" passes and "-32769"
    // does not.
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    if (!parseDecimal(text.substr(negative ? 1 : 0), uint64_t(1) << 32, magnitude)) return std::nullopt;
    const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < type.least || value > type.most) return std::nullopt;
    return value;
}

}  // namespace

SettingsFile parseSettingsFile(const std::string& content, const std::string& file) {
    // The parser ends a text at a NUL as at its end, and would take what
    // follows for nothing.
    const std::size_t nul = content.find('\0');
    // Looked for before parsing, while the offset can still be turned into a line and column.
    if (nul != std::string::npos)
        throw Failure(file + ": " + position(content, nul) + ": a NUL byte, which no JSON text holds");
    Json document;
    PathTracker tracker;
    try {
        // The callback returns true to keep each value; it is there to follow the path and to
        // throw on a repeated key.
        document = Json::parse(content, [&tracker, &file](int, Json::parse_event_t event, Json& parsed) {
            tracker.see(event, parsed, file);
            return true;
        });
    } catch (const Json::parse_error& error) {
        std::string message = error.what();
        const std::string lead = "parse error at ";
        const std::size_t at = message.find(lead);
        message = at == std::string::npos ? "not JSON" : message.substr(at + lead.size());
        throw Failure(file + ": " + message);
    } catch (const Json::out_of_range& error) {
        // A number beyond what a double holds, found before any callback sees it.
        const std::string message = error.what();
        const std::string lead = "parsing ";
        const std::size_t at = message.find(lead);
        const std::string number = at == std::string::npos ? "" : " " + message.substr(at + lead.size());
        // The value's event has not come yet, so next() still names the number that failed:
        // at[1].time with 1e999 is reported under that path, with the number as the library quotes
        // it.
        throw Failure(file + ": " + tracker.next() + ": the number" + number + " is out of range");
    }
    if (!document.is_object()) throw Failure(file + ": expected an object, " + shape + ", found " + found(document));

    // Neither member is required, so {} gives no settings and is no error.
    SettingsFile settings;
    for (const auto& [key, value] : document.items()) {
        if (key == "set") {
            if (!value.is_object())
                throw Failure(file + ": set: expected an object of \"PIN\": \"LABEL\", found " + found(value));
            for (const auto& [pin, label] : value.items()) {
                const std::string where = file + ": " + keyPath("set", pin);
                // The place in the file goes in as the setting's argument, where --set puts its
                // own text, so later errors read alike for both sources.
                settings.sets.push_back({where, pin, text(label, where)});
            }
        } else if (key == "at") {
            if (!value.is_array())
                throw Failure(file + ": at: expected an array of {\"time\", \"pin\", \"label\"}, found " +
                              found(value));
            for (std::size_t i = 0; i < value.size(); ++i) {
                const Json& item = value[i];
                const std::string where = file + ": at[" + std::to_string(i) + "]";
                if (!item.is_object())
                    throw Failure(where + ": expected an object with \"time\", \"pin\" and \"label\", found " +
                                  found(item));
                TimedSetting at;
                at.argument = where;
                // The time has its own place, so that a time the song cannot resolve is reported
                // at at[1].time and not at the whole item.
                at.timeWhere = where + ".time";
                // "label" and "value" are one member by two names: a list's
                // label, a number's digits.
                for (const auto& [field, fieldValue] : item.items()) {
                    // The name picks the member to fill, and null stands for an unknown name. The
                    // value is converted by text(), so a time of 1920 and one of "1920" give the
                    // same string.
                    std::string* into = field == "time"                        ? &at.time
                                        : field == "pin"                       ? &at.pin
                                        : field == "label" || field == "value" ? &at.label
                                                                               : nullptr;
                    if (!into)
                        throw Failure(where + ": unknown member \"" + field +
                                      "\" (expected \"time\", \"pin\" and \"label\" or \"value\")");
                    *into = text(fieldValue, where + "." + field);
                }
                // Both names fill at.label, so without this check the later one in the file would
                // silently win.
                if (item.contains("label") && item.contains("value"))
                    throw Failure(where + ": both \"label\" and \"value\"; give one");
                for (const char* field : {"time", "pin"})
                    if (!item.contains(field)) throw Failure(where + ": missing \"" + field + "\"");
                if (!item.contains("label") && !item.contains("value"))
                    throw Failure(where + ": missing \"label\" (or \"value\")");
                settings.ats.push_back(std::move(at));
            }
        } else {
            throw Failure(file + ": unknown member \"" + key + "\" (expected \"set\" and \"at\")");
        }
    }
    return settings;
}

SettingsFile readSettingsFile(const std::string& file) {
    // The bytes are copied by their range, not as a C string, so a NUL inside reaches the check in
    // parseSettingsFile.
    const std::vector<uint8_t> bytes = readInput(file);
    return parseSettingsFile(std::string(bytes.begin(), bytes.end()), file);
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

TimedSetting parseTimedSetting(const std::string& text) {
    TimedSetting at;
    at.argument = at.timeWhere = "--at " + quoted(text);
    std::string setting;
    if (!splitTimedSetting(text, at.time, setting) || !splitSetting(setting, at.pin, at.label))
        throw Failure(at.argument +
                      ": expected TIME:PIN=VALUE, TIME in ticks, as BAR:BEAT[:TICK] or in seconds, e.g. "
                      "\"1920:Program Out=10\", \"2:1:Program Out=10\" or \"12.5s:Channel=2\"");
    return at;
}

PinSetting parsePinSetting(const std::string& text) {
    PinSetting setting;
    setting.argument = "--set " + quoted(text);
    if (!splitSetting(text, setting.pin, setting.label))
        throw Failure(setting.argument + ": expected PIN=VALUE, e.g. \"Program In=6\" or \"3=64\"");
    return setting;
}

// The caller says through standardInputTaken whether a song is read from standard input, as the
// settings alone cannot tell. Settings are appended to those the request already holds.
void mergeSettings(const Arguments& arguments, Settings& request, bool standardInputTaken) {
    // In the order given: a later file's settings are written after an
    // earlier one's, and its changes at a tick made after them.
    const std::vector<std::string>& settingsFiles = arguments.values("--settings");
    if (std::count_if(settingsFiles.begin(), settingsFiles.end(), isStandardStream) > 1)
        throw Failure("--settings -: standard input can be read once");
    for (const std::string& file : settingsFiles) {
        if (isStandardStream(file) && standardInputTaken)
            throw Failure("--settings -: standard input is INPUT.mid already");
        const SettingsFile settings = readSettingsFile(file);
        for (PinSetting set : settings.sets) {
            // parseSettingsFile keeps names as written, so the blanks that splitSetting drops on
            // the command line are dropped here for files.
            set.pin = trimmed(set.pin);
            set.label = trimmed(set.label);
            request.sets.push_back(std::move(set));
        }
        for (TimedSetting at : settings.ats) {
            at.pin = trimmed(at.pin);
            at.label = trimmed(at.label);
            request.ats.push_back(std::move(at));
        }
    }
    // The command line comes after the files, so its settings are the later ones and win.
    for (const std::string& set : arguments.values("--set")) request.sets.push_back(parsePinSetting(set));
    for (const std::string& at : arguments.values("--at")) request.ats.push_back(parseTimedSetting(at));
}

uint32_t settingTick(const TimedSetting& at, const TimeMap& map) {
    std::string error;
    // No tick means that error holds the reason; it is thrown with the place of the time before
    // it.
    const std::optional<uint32_t> tick = songTick(at.time, map, error);
    if (!tick) throw Failure(at.timeWhere + ": " + error);
    return *tick;
}

// Gives the range and the width in bytes of a pin set by number, or nothing for a pin that cannot
// be. The first three types need a variable to write to; a host value does without.
std::optional<SettingType> settingType(const PinDescription& pin) {
    switch (pin.dataType) {
    case pinDataEnumValue:
        if (pin.variable) return SettingType{"a 16-bit value", INT16_MIN, INT16_MAX, 2};
        break;
    case pinDataByteValue:
        if (pin.variable) return SettingType{"a byte value", 0, UINT8_MAX, 1};
        break;
    case pinDataIntValue:
        if (pin.variable) return SettingType{"an integer value", INT32_MIN, INT32_MAX, 4};
        break;
    // The range joins the signed and unsigned 32-bit ones, so -1 and 4294967295 are both accepted
    // and stand for the same four bytes.
    case pinDataHostValue: return SettingType{"a host value", INT32_MIN, UINT32_MAX, 4};
    default: break;
    }
    return std::nullopt;
}

void writeSetting(const PinDescription& pin, int64_t value) {
    // The value is cut to 32 bits and laid out low byte first, whatever the host's own order. A
    // 16-bit -2 becomes the word FFFFFFFE, of which the bytes FE FF are copied; copying just the
    // type's width leaves what lies beyond the variable alone.
    const uint32_t word = static_cast<uint32_t>(value);
    const uint8_t bytes[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
    // A pin without a variable is passed over. One with a variable must have a type that
    // settingType knows, as its result is used unchecked.
    if (pin.variable) std::memcpy(pin.variable, bytes, settingType(pin)->bytes);
}

ResolvedSetting resolveSetting(const std::vector<PinDescription>& pins, const std::string& argument,
                               const std::string& pinName, const std::string& text) {
    const PinDescription* pin = findPin(pins, pinName);
    // An unknown pin and one that takes no setting both get the list of pins that do, so the user
    // can pick from the message.
    if (!pin || !takesSetting(*pin)) {
        std::string settings;
        for (const PinDescription& each : pins)
            if (takesSetting(each)) settings += (settings.empty() ? "" : ", ") + quoted(printable(each.name));
        const std::string known = settings.empty() ? "the module has no settings" : "settings: " + settings;
        if (!pin) throw Failure(argument + ": no pin " + quoted(pinName) + " (" + known + ")");
        throw Failure(argument + ": pin " + quoted(printable(pin->name)) + " is not a setting (" + known + ")");
    }
    const std::string name = quoted(printable(pin->name));
    // With a choice list present, the text is looked up as a label and not read as a number: "6"
    // means the choice labelled 6, whose value may differ. A list that does not parse is an error
    // here, with no fallback to numbers.
    if (pin->dataType == pinDataEnumValue && pin->choiceList.present) {
        if (!pin->choiceList.usable())
            throw Failure(argument + ": the choice list of pin " + name + " does not parse (" +
                          pin->choiceList.problem + ")");
        const Choice* choice = pin->choiceList.find(text);
        if (!choice)
            throw Failure(argument + ": pin " + name + " has no label " + quoted(text) +
                          " (labels: " + labelSummary(pin->choiceList) + ")");
        return {pin, choice->value, choice};
    }
    // Unwrapped without a test: takesSetting must have let through just pins that settingType has
    // an answer for.
    const SettingType type = *settingType(*pin);
    const std::optional<int64_t> value = settingNumber(text, type);
    if (!value)
        throw Failure(argument + ": pin " + name + " takes " + type.what + ", a whole number from " +
                      std::to_string(type.least) + " to " + std::to_string(type.most) + ", not " + quoted(text));
    // A null choice marks a plain number, which settingText relies on. The result points to the
    // pin instead of copying it, so the descriptions must outlive it.
    return {pin, *value, nullptr};
}

// Works like resolveSetting but does not throw for a bad default: it returns nothing and puts the
// reason in problem, which is left untouched on success. The pin must be one that takes a setting.
std::optional<int64_t> defaultSetting(const PinDescription& pin, std::string& problem) {
    if (pin.dataType == pinDataEnumValue && pin.choiceList.present) {
        if (pin.defaultChoice) return pin.defaultChoice->value;
        problem = pin.choiceList.usable() ? pin.defaultProblem : pin.choiceList.problem;
        return std::nullopt;
    }
    const SettingType type = *settingType(pin);
    if (!pin.defaultText.isRead()) {
        // A record that names a default which could not be read is told apart from one that names
        // none.
        problem = pin.record.defaultText ? "default " + pin.defaultText.problem() : "no default";
        return std::nullopt;
    }
    // The default passes the same range check as a user's text, so a module's default of 300 for a
    // byte value is reported, not cut down.
    const std::optional<int64_t> value = settingNumber(pin.defaultText.bytes, type);
    if (!value)
        problem = "default " + quoted(printable(pin.defaultText)) + " is not " + type.what + " from " +
                  std::to_string(type.least) + " to " + std::to_string(type.most);
    return value;
}

std::string settingText(const ResolvedSetting& setting) {
    // A label is shown with the number behind it, as in "set Program In=6 (value 5)" for a choice
    // labelled 6 with value 5; a plain number stands alone, as in "set Channel=2".
    const std::string value = std::to_string(setting.value);
    return "set " + printable(setting.pin->name) + "=" +
           (setting.choice ? printable(setting.choice->label) + " (value " + value + ")" : value);
}

}  // namespace semhost
