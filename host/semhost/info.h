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

}  // namespace semhost
