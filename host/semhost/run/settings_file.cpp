#include "host/semhost/run/settings_file.h"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "host/semhost/failure.h"
#include "host/semhost/files.h"

namespace semhost {

namespace {

// Kept in the file's order, so that errors and changes at one time come in
// the order the user wrote them.
using Json = nlohmann::ordered_json;

const char* const shape =
    "{\"set\": {\"PIN\": \"LABEL\", ...}, \"at\": [{\"time\": ..., \"pin\": ..., \"label\": ...}]}";

std::string found(const Json& value) { return std::string(value.type_name()); }

// A string as it is, a whole number as its digits.
std::string text(const Json& value, const std::string& where) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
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
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            frames_.push_back({event == Event::array_start, next(), {}, 0, {}});
            if (frames_.size() > 1) advance(frames_[frames_.size() - 2]);
            break;
        case Event::object_end:
        case Event::array_end: frames_.pop_back(); break;
        case Event::key: {
            Frame& frame = frames_.back();
            const std::string key = parsed.get<std::string>();
            frame.key = frames_.size() == 1   ? key
                        : frame.path == "set" ? keyPath(frame.path, key)
                                              : frame.path + "." + key;
            if (!frame.keys.insert(key).second) throw Failure(file + ": " + frame.key + ": given twice");
            break;
        }
        case Event::value:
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

}  // namespace

SettingsFile parseSettingsFile(const std::string& content, const std::string& file) {
    // The parser ends a text at a NUL as at its end, and would take what
    // follows for nothing.
    const std::size_t nul = content.find('\0');
    if (nul != std::string::npos)
        throw Failure(file + ": " + position(content, nul) + ": a NUL byte, which no JSON text holds");
    Json document;
    PathTracker tracker;
    try {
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
        throw Failure(file + ": " + tracker.next() + ": the number" + number + " is out of range");
    }
    if (!document.is_object()) throw Failure(file + ": expected an object, " + shape + ", found " + found(document));

    SettingsFile settings;
    for (const auto& [key, value] : document.items()) {
        if (key == "set") {
            if (!value.is_object())
                throw Failure(file + ": set: expected an object of \"PIN\": \"LABEL\", found " + found(value));
            for (const auto& [pin, label] : value.items()) {
                const std::string where = file + ": " + keyPath("set", pin);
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
                at.timeWhere = where + ".time";
                for (const auto& [field, fieldValue] : item.items()) {
                    std::string* into = field == "time"    ? &at.time
                                        : field == "pin"   ? &at.pin
                                        : field == "label" ? &at.label
                                                           : nullptr;
                    if (!into)
                        throw Failure(where + ": unknown member \"" + field +
                                      "\" (expected \"time\", \"pin\" and \"label\")");
                    *into = text(fieldValue, where + "." + field);
                }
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
