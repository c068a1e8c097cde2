// Why a module library did not load when the file is there but a library it
// imports is not: the system's loader says "Module not found" (Windows) or
// names a file without saying who needed it (natively).
#pragma once

#include <string>

namespace semhost {

// "needs libstdc++-6.dll, which was not found", read from the file's import
// table and looked up the way the system's loader looks; empty when every
// library it needs is found, or the file is none the loader reads.
// loaderError: what the loader answered for path.
std::string missingLibrary(const std::string& path, const std::string& loaderError);

}  // namespace semhost
