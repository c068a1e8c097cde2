// `semhost info`: a module's identity and pins, for people or as JSON.
#pragma once

#include <iosfwd>
#include <string>

#include "host/semhost/description.h"

namespace semhost {

class Arguments;

// `semhost info MODULE [--json]`.
int infoCommand(const Arguments& arguments, std::ostream& out, std::ostream& err);

std::string formatInfo(const ModuleInfo& module);
std::string formatInfoJson(const ModuleInfo& module);

// A JSON string literal, quotes included. Bytes that are not UTF-8 are taken
// as Latin-1, since module texts are 8-bit with no stated encoding.
std::string jsonString(const std::string& text);

}  // namespace semhost
