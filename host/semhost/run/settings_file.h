// A settings file: the settings a run starts with and the changes it makes
// on the way, kept in JSON so that a set of changes can be replayed:
//
//   {"set": {"Program In": "6"},
//    "at": [{"time": "2:1", "pin": "Program Out", "label": "10"},
//           {"time": "1920", "pin": "Channel", "label": "Any"}]}
//
// Both members may be left out. Pins, labels and times are taken as text
// here (a whole number stands for its digits); what they mean is the run's
// business.
#pragma once

#include <string>
#include <vector>

#include "host/semhost/pin_setting.h"

namespace semhost {

struct SettingsFile {
    // Each named for messages by where it is in the file: `FILE: set["Program
    // In"]`, `FILE: at[1]` (with ".time" for its time); no tick resolved yet.
    std::vector<PinSetting> sets;   // in the file's order
    std::vector<TimedSetting> ats;  // in the file's order
};

// Throws Failure "FILE: at[1].time: reason" for anything that is not the
// shape above, "FILE: line L, column C: ..." for JSON that does not parse.
SettingsFile parseSettingsFile(const std::string& text, const std::string& file);

// Reads FILE ("-" for standard input), then as parseSettingsFile.
SettingsFile readSettingsFile(const std::string& file);

}  // namespace semhost
