// What each platform's loader provides to the common one: module_loader.cpp
// holds what every platform does alike, module_loader_posix.cpp and
// module_loader_win32.cpp the system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace semhost::loader {

// The path as a file, never a name looked up along a library search path.
std::string asFilePath(const std::string& path);
// Up to size bytes from the file's start; none when it cannot be read.
std::vector<uint8_t> fileStart(const std::string& file, std::size_t size);

// The loaded library, or null with the system's reason in error (without
// the path).
void* open(const std::string& file, std::string& error);
void close(void* handle);
void* symbol(void* handle, const char* name);
void* ordinal(void* handle, unsigned number);
extern const bool hasOrdinals;

// Why a file whose first bytes are a Windows image ("MZ"), or an ELF object,
// is not for this host; empty when nothing there tells.
std::string windowsImageMismatch(const std::vector<uint8_t>& bytes);
std::string elfObjectMismatch(const std::vector<uint8_t>& bytes);

inline unsigned little16(const std::vector<uint8_t>& bytes, std::size_t at) {
    return at + 2 <= bytes.size() ? bytes[at] | unsigned(bytes[at + 1]) << 8 : 0;
}

inline uint32_t little32(const std::vector<uint8_t>& bytes, std::size_t at) {
    return at + 4 <= bytes.size() ? little16(bytes, at) | uint32_t(little16(bytes, at + 2)) << 16 : 0;
}

}  // namespace semhost::loader
