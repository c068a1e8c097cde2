/*
 * Renders a JSON tree as text by walking it recursively and appending to one string. jsonText
 * starts a Writer at depth zero; its indented layout opens objects and arrays across lines and
 * hands leaves, empty containers and table rows to the flat layout. Keys and string values go
 * through stringText, since nlohmann's dump throws on bytes that are not UTF-8.
 */
#include "host/semhost/json.h"

#include <algorithm>

#include "host/text/escaping.h"

namespace semhost {

namespace {

// nlohmann's own escaping of a string, once its bytes are all UTF-8.
std::string stringText(const std::string& bytes) {
    const std::string utf8 = escapeBytes(bytes, [](std::string& out, unsigned char c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two-byte UTF-8 for the character of this value: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29,
            // the bytes C3 A9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    });
    return Json(utf8).dump();
}

class Writer {
public:
    explicit Writer(std::initializer_list<const char*> rows) : rows_(rows) {}

    // The layout of nlohmann's dump(2), which the commands printed before
    // sharing this writer.
    void indented(const Json& value, std::size_t depth, bool rowsInside) {
        // An empty object or array stays on its line as {} or [].
        if (!value.is_structured() || value.empty()) return flat(value);
        const std::string inner(2 * (depth + 1), ' ');
        out_ += value.is_object() ? "{\n" : "[\n";
        bool first = true;
        for (auto member = value.begin(); member != value.end(); ++member) {
            out_ += first ? inner : ",\n" + inner;
            first = false;
            if (value.is_object()) {
                out_ += stringText(member.key()) + ": ";
                // The key decides for the value directly under it, and matters only when that
                // value is an array.
                indented(member.value(), depth + 1, isRows(member.key()));
            } else if (rowsInside) {
                flat(member.value());
            } else {
                indented(member.value(), depth + 1, false);
            }
        }
        out_ += "\n" + std::string(2 * depth, ' ') + (value.is_object() ? "}" : "]");
    }

    // One line, a space after each ':' and ','.
    void flat(const Json& value) {
        if (value.is_string()) {
            out_ += stringText(value.get_ref<const std::string&>());
            return;
        }
        if (!value.is_structured()) {
            out_ += value.dump();
            return;
        }
        out_ += value.is_object() ? "{" : "[";
        bool first = true;
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (!first) out_ += ", ";
            first = false;
            if (value.is_object()) out_ += stringText(member.key()) + ": ";
            flat(member.value());
        }
        out_ += value.is_object() ? "}" : "]";
    }

    std::string take() { return std::move(out_); }

private:
    bool isRows(const std::string& key) const {
        return std::any_of(rows_.begin(), rows_.end(), [&key](const char* row) { return key == row; });
    }

    // The list does not own its array, so a Writer must not outlive the caller's list; the local
    // one in jsonText ends first.
    std::initializer_list<const char*> rows_;
    std::string out_;
};

}  // namespace

std::string jsonText(const Json& document, std::initializer_list<const char*> rows) {
    Writer writer(rows);
    writer.indented(document, 0, false);
    return writer.take();
}

}  // namespace semhost
