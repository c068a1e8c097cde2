// The module library's read-only image: its code and read-only data, copied
// as the library is loaded and compared again after its lives, so that a
// module that rewrites its own code or constants (through a protection it
// changed) is caught, not only one that crashes for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace semhost::validate {

// One read-only part of a loaded image.
struct ImagePart {
    const unsigned char* start = nullptr;
    size_t size = 0;
    std::string name;  // ".text", say, or "code" where sections are not known
};

// The read-only parts of the library that holds the address, the library's
// file name and its base address, by platform (image_state_posix.cpp,
// image_state_win32.cpp). Empty when it is not found. Parts the loader itself
// writes after the load (the import address table) are left out.
std::vector<ImagePart> readOnlyParts(const void* inLibrary, std::string& fileName, uintptr_t& base);

// Copies the read-only parts of the library that holds the address.
void rememberImage(const void* inLibrary);
// Compares them with the copy, while the library is still loaded; when names
// the moment. The first difference is noted as a fault, and the copy
// dropped.
void compareImage(const std::string& when);
// The library is about to unload: compared once more, then forgotten.
void forgetImage();

}  // namespace semhost::validate
