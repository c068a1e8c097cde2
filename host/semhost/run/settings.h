// The settings a run is given and what they set: "PIN=VALUE" and
// "TIME:PIN=VALUE" as the command line and settings files give them, merged
// in the order given; then, against a module's pins, the word each writes.
// `run` and `live` take settings alike through these.
//
// A settings file keeps the settings a run starts with and the changes it
// makes on the way, in JSON, so that a set of changes can be replayed:
//
//   {"set": {"Program In": "6", "Transpose": -12},
//    "at": [{"time": "2:1", "pin": "Program Out", "label": "10"},
//           {"time": "1920", "pin": "Split", "value": 64}]}
//
// Both members may be left out. Pins, values and times are taken as text
// (a whole number stands for its digits, "value" is "label" by another
// name); what they mean is found against the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/semhost/description.h"
#include "host/semhost/pin_setting.h"
#include "host/semhost/run/song_time.h"

namespace semhost {

class Arguments;

// ---- As given ----------------------------------------------------------

// "  text " without the spaces and tabs around it.
std::string trimmed(const std::string& text);

// "PIN=VALUE", split at the last '=' (labels never hold one, pin names
// might), spaces around it dropped. Throws Failure naming the argument.
PinSetting parsePinSetting(const std::string& text);

// "TIME:PIN=VALUE", split as splitTimedSetting and parsePinSetting do; the
// time is resolved only along a song's map (settingTick). Throws Failure
// naming the argument.
TimedSetting parseTimedSetting(const std::string& text);

struct Settings {
    // Each named for messages by where it came from: `--set "Program In=6"`,
    // `FILE: set["Program In"]`, `FILE: at[1]` (with ".time" for its time).
    std::vector<PinSetting> sets;
    std::vector<TimedSetting> ats;  // no tick resolved yet
};
using SettingsFile = Settings;

// Throws Failure "FILE: at[1].time: reason" for anything that is not the
// shape above, "FILE: line L, column C: ..." for JSON that does not parse.
SettingsFile parseSettingsFile(const std::string& text, const std::string& file);

// Reads FILE ("-" for standard input), then as parseSettingsFile.
SettingsFile readSettingsFile(const std::string& file);

// Adds what --settings files, --set and --at give, in that order, to
// settings: a later setting of a pin wins, and of changes at one tick the
// later is made after the earlier. standardInputTaken: "-" is INPUT already,
// and no settings file can be read from it.
void mergeSettings(const Arguments& arguments, Settings& settings, bool standardInputTaken = false);

// The tick of the setting's time along a song's map. Throws Failure naming
// where the time is.
uint32_t settingTick(const TimedSetting& at, const TimeMap& map);

// ---- Against the module ------------------------------------------------

// The values a setting of a pin takes, and where they go. A pin whose
// variable is the module's own is a setting of its data type; a host value
// without one is the word the host answers while the instance opens.
struct SettingType {
    const char* what;  // "a byte value"
    int64_t least, most;
    std::size_t bytes;  // written into the variable, low bytes first
};
std::optional<SettingType> settingType(const PinDescription& pin);
inline bool takesSetting(const PinDescription& pin) { return settingType(pin).has_value(); }

// What a setting's text sets a pin to.
struct ResolvedSetting {
    const PinDescription* pin;
    int64_t value;
    const Choice* choice;  // the list's entry, for a setting by label; else null
};

// A list's label, or a whole number in the range of the pin's type. Throws
// Failure "ARGUMENT: ..." naming the pin, or the settings the module has.
ResolvedSetting resolveSetting(const std::vector<PinDescription>& pins, const std::string& argument,
                               const std::string& pin, const std::string& value);

// A pin's default as its setting: the choice it names, or its number;
// nothing, with why, when it has none that fits.
std::optional<int64_t> defaultSetting(const PinDescription& pin, std::string& problem);

// As a host writes a setting before it tells the module: the type's width of
// the value, into the module's variable (nothing for a host value without one).
void writeSetting(const PinDescription& pin, int64_t value);

// "set Program In=6 (value 5)", "set Split=64": a setting as a trace tells it.
std::string settingText(const ResolvedSetting& setting);

}  // namespace semhost
