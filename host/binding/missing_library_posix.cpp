#include <string>

#include "host/binding/missing_library.h"
#include "host/binding/module_file.h"

namespace semhost {

std::string missingLibrary(const std::string& path, const std::string& loaderError) {
    // The dynamic loader searched (the library's own run path included) and
    // names the file it did not find first: "libfoo.so.1: cannot open shared
    // object file: No such file or directory".
    const std::string notOpened = ": cannot open shared object file";
    const size_t end = loaderError.find(notOpened);
    if (end == std::string::npos || end == 0) return std::string();
    const std::string name = loaderError.substr(0, end);
    const ModuleFile file = readModuleFile(path);
    if (file.format != ModuleFile::Format::elf) return std::string();
    for (const std::string& needed : file.needed)
        if (needed == name) return "needs " + name + ", which was not found";
    // Not one of its own: a library it needs needs it.
    return "needs " + name + " (through a library it needs), which was not found";
}

}  // namespace semhost
