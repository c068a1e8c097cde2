/*
 * Turns JSON text into two lists, pin and label pairs from "set" and timed entries from "at", with
 * times, pins and labels left as text. readSettingsFile loads the bytes and hands them to
 * parseSettingsFile, which walks the document once in file order. The first thing it cannot accept
 * throws a Failure, so a caller gets the whole result or none. Each entry keeps the place it came
 * from, worded as in the errors here.
 */
#include "host/semhost/settings_file.h"

#include <nlohmann/json.hpp>

#include "host/semhost/failure.h"
#include "host/semhost/files.h"

namespace semhost {

namespace {

// Kept in the file's order, so that errors and changes at one time come in
// the order the user wrote them.
using Json = nlohmann::ordered_json;

const char* const shape =
    "{\"set\": {\"PIN\": \"LABEL\", ...}, \"at\": [{\"time\": ..., \"pin\": ..., \"label\": ...}]}";

// type_name answers plain "number" for any number, so text() prints the number itself instead.
std::string found(const Json& value) { return std::string(value.type_name()); }

// A string as it is, a whole number as its digits.
std::string text(const Json& value, const std::string& where) {
    if (value.is_string()) return value.get<std::string>();
    // The parser holds only whole numbers from 0 up to 64 bits as unsigned: 7 becomes "7", while
    // -7, 7.0 and 7e0 are refused.
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
    throw Failure(where + ": expected a string or a whole number, found " +
                  (value.is_number() ? "the number " + value.dump() : found(value)));
}

std::string keyPath(const std::string& parent, const std::string& key) { return parent + "[\"" + key + "\"]"; }

}  // namespace

SettingsFile parseSettingsFile(const std::string& content, const std::string& file) {
    Json document;
    try {
        document = Json::parse(content);
    } catch (const Json::parse_error& error) {
        std::string message = error.what();
        const std::string lead = "parse error at ";
        const std::size_t at = message.find(lead);
        message = at == std::string::npos ? "not JSON" : message.substr(at + lead.size());
        throw Failure(file + ": " + message);
    }
    // Valid JSON can still be an array or a bare value. An empty object passes and adds no
    // entries.
    if (!document.is_object()) throw Failure(file + ": expected an object, " + shape + ", found " + found(document));

    SettingsFile settings;
    for (const auto& [key, value] : document.items()) {
        if (key == "set") {
            if (!value.is_object())
                throw Failure(file + ": set: expected an object of \"PIN\": \"LABEL\", found " + found(value));
            // A pin written twice arrives once, in its first place with its last label, since the
            // parser overwrites the earlier value.
            for (const auto& [pin, label] : value.items()) {
                const std::string where = file + ": " + keyPath("set", pin);
                settings.sets.push_back({pin, text(label, where), where});
            }
        } else if (key == "at") {
            if (!value.is_array())
                throw Failure(file + ": at: expected an array of {\"time\", \"pin\", \"label\"}, found " +
                              found(value));
            for (std::size_t i = 0; i < value.size(); ++i) {
                const Json& item = value[i];
                // Counted from zero: a bad time in the second entry is reported at at[1].time.
                const std::string where = file + ": at[" + std::to_string(i) + "]";
                if (!item.is_object())
                    throw Failure(where + ": expected an object with \"time\", \"pin\" and \"label\", found " +
                                  found(item));
                SettingsFile::At at;
                at.where = where;
                for (const auto& [field, fieldValue] : item.items()) {
                    std::string* into = field == "time"    ? &at.time
                                        : field == "pin"   ? &at.pin
                                        : field == "label" ? &at.label
                                                           : nullptr;
                    // Must come before the write below, as into is null for an unknown name.
                    if (!into)
                        throw Failure(where + ": unknown member \"" + field +
                                      "\" (expected \"time\", \"pin\" and \"label\")");
                    *into = text(fieldValue, where + "." + field);
                }
                // Checked after the loop because members may come in any order. Presence is what
                // counts: an empty string passes.
                for (const char* field : {"time", "pin", "label"})
                    if (!item.contains(field)) throw Failure(where + ": missing \"" + field + "\"");
                settings.ats.push_back(std::move(at));
            }
        } else {
            throw Failure(file + ": unknown member \"" + key + "\" (expected \"set\" and \"at\")");
        }
    }
    return settings;
}

SettingsFile readSettingsFile(const std::string& file) {
    const std::vector<uint8_t> bytes = readInput(file);
    return parseSettingsFile(std::string(bytes.begin(), bytes.end()), file);
}

}  // namespace semhost
