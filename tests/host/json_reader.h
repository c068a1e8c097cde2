// Just enough JSON for reading `semhost info --json` back: strict, with
// \uXXXX escapes below U+0800 (all that module texts produce) decoded to
// UTF-8. A document that does not parse throws std::runtime_error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace json {

// type says which one of the fields below holds the value; the rest keep their defaults. A default
// Value is JSON null, which is why the null branch of the parser sets nothing.
struct Value {
    enum class Type { null, boolean, number, string, array, object } type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> array;
    std::map<std::string, Value> object;

    // Looks a member up without ever adding one, unlike the map's own operator[]: a missing key or
    // a value that is no object throws. The reference points into this Value and lasts no longer
    // than it does.
    const Value& operator[](const std::string& key) const {
        const auto found = object.find(key);
        if (type != Type::object || found == object.end()) throw std::runtime_error("no member " + key);
        return found->second;
    }
    const Value& operator[](std::size_t index) const {
        if (type != Type::array || index >= array.size()) throw std::runtime_error("no element");
        return array[index];
    }
    bool has(const std::string& key) const { return type == Type::object && object.count(key) != 0; }
};

// A recursive descent over the text. at_ is the next unread character: each step moves it past
// what it took, and error messages give it as the place. The reader holds a reference to the text,
// so the text must outlive it.
class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    Value document() {
        Value value = parse();
        skipSpace();
        if (at_ != text_.size()) fail("text after the document");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& why) {
        throw std::runtime_error("json: " + why + " at " + std::to_string(at_));
    }
    void skipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }
    // Skips white space first, and that stays skipped when c is not found, so callers may try
    // another character from there.
    bool take(char c) {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail(std::string("expected '") + c + "'");
    }
    void word(const char* literal) {
        const std::string expected(literal);
        if (text_.compare(at_, expected.size(), expected) != 0) fail("bad literal");
        at_ += expected.size();
    }

    Value parse() {
        skipSpace();
        if (at_ == text_.size()) fail("end of text");
        Value value;
        const char c = text_[at_];
        if (c == '{') {
            value.type = Value::Type::object;
            ++at_;
            // The empty object is settled first because the loop asks for a key on every round.
            // That also rejects a trailing comma: in {"a":1,} the next round finds } where a
            // string must begin. A repeated key keeps its last value.
            if (take('}')) return value;
            do {
                skipSpace();
                const std::string key = parseString();
                expect(':');
                value.object[key] = parse();
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            value.type = Value::Type::array;
            ++at_;
            if (take(']')) return value;
            do value.array.push_back(parse());
            while (take(','));
            expect(']');
        } else if (c == '"') {
            value.type = Value::Type::string;
            value.string = parseString();
        } else if (c == 't' || c == 'f') {
            value.type = Value::Type::boolean;
            value.boolean = c == 't';
            word(c == 't' ? "true" : "false");
        } else if (c == 'n') {
            word("null");
        } else {
            value.type = Value::Type::number;
            std::size_t used = 0;
            try {
                // stod stops at the first character that cannot belong to the number and reports
                // the count in used: for 12] it gives 12 and used is 2, so at_ lands on the
                // bracket.
                value.number = std::stod(text_.substr(at_), &used);
            } catch (const std::exception&) {
                fail("bad number");
            }
            at_ += used;
        }
        return value;
    }

    std::string parseString() {
        if (at_ >= text_.size() || text_[at_] != '"') fail("expected a string");
        ++at_;
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) fail("unterminated string");
            // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the control
            // character test below.
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return out;
            if (c < 0x20) fail("raw control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= text_.size()) fail("unterminated escape");
            const char e = text_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (at_ + 4 > text_.size()) fail("short \\u escape");
                const unsigned long code = std::stoul(text_.substr(at_, 4), nullptr, 16);
                at_ += 4;
                if (code >= 0x800) fail("escape beyond what the reader decodes");
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else {
                    // Two-byte UTF-8: the upper bits go into the first byte and the low six into
                    // the second. For 0xE9 that is 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
                    out += static_cast<char>(0xC0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                }
                break;
            }
            default: fail("bad escape");
            }
        }
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

inline Value parse(const std::string& text) { return Reader(text).document(); }

}  // namespace json
