// Symbol names as a reader knows them: the C++ compiler's mangled names
// ("_Znwm") shown as declarations ("operator new(unsigned long)").
#pragma once

#include <string>

namespace semhost {

// The demangled name, or the name itself when it is none of the C++ ABI's
// (a C function, a system call's wrapper).
std::string demangled(const std::string& name);

}  // namespace semhost
