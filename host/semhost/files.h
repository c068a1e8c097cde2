// Whole-file reading and a write that either replaces the target completely
// or leaves it as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace semhost {

// Throws Failure "PATH: reason".
std::vector<uint8_t> readWholeFile(const std::string& path);

// Writes to a new file beside path, then renames it over path. On any failure
// the new file is removed and path is untouched; throws Failure "PATH: reason".
void replaceFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace semhost
