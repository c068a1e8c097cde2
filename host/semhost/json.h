// The JSON that every command prints (info, run, a batch, validate): one
// document type and one writer, so that the same bytes read the same in
// each command's output.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

namespace semhost {

// Members keep the order they are added in, the order the output shows.
using Json = nlohmann::ordered_json;

// The document as text, without a final newline: indented by two spaces a
// level, except that each element of an array held under one of the keys in
// `rows` is written on one line (`{"channel": 1, "messagesIn": 28, ...}`), so
// that a table of small records reads as one.
//
// Strings may hold any bytes. Well-formed UTF-8 is written as it is; every
// other byte is taken as Latin-1, the character of its value (0xE9 is "é",
// 0x80 U+0080). Module texts are 8-bit with no stated encoding, most often a
// Windows code page whose letters stand where Latin-1 has them, and a file
// name holding such a byte keeps it apart from names differing in it.
std::string jsonText(const Json& document, std::initializer_list<const char*> rows = {});

}  // namespace semhost
