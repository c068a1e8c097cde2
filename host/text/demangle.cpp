/*
 * Turns a mangled C++ symbol into its declaration, and hands back any name that cannot be
 * demangled unchanged.
 */
#include "host/text/demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace semhost {

std::string demangled(const std::string& name) {
    if (name.compare(0, 2, "_Z") != 0) return name;
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence free as the deleter.
    const std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

}  // namespace semhost
