// Where a path's directory part ends: natively after its last '/'; on Windows
// after its last '/', '\' or a drive's colon ("C:song.mid" names song.mid in
// drive C's current directory).
#pragma once

#include <cstddef>
#include <string>

namespace semhost {

#ifdef _WIN32
constexpr const char* directorySeparators = "/\\:";
#else
constexpr const char* directorySeparators = "/";
#endif

// Where the path's last part starts: just after its last separator, 0 when
// it has none (a bare name, in the current directory).
inline std::size_t fileNameStart(const std::string& path) {
    const std::size_t separator = path.find_last_of(directorySeparators);
    return separator == std::string::npos ? 0 : separator + 1;
}

}  // namespace semhost
