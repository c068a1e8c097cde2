// A directory of its own for each test, unique per run so that two checkouts
// can run their suites at once, removed with everything in it at the end.
// Names are UTF-8 on every platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace scratch {

namespace fs = std::filesystem;

inline fs::path utf8(const std::string& name) { return fs::u8path(name); }
inline std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Every name in a directory.
inline std::set<std::string> namesIn(const std::string& directory) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(utf8(directory))) found.insert(utf8(entry.path().filename()));
    return found;
}

class Dir {
public:
    explicit Dir(const std::string& what) {
#ifdef _WIN32
        const long long process = _getpid();
#else
        const long long process = getpid();
#endif
        const auto clock = std::chrono::steady_clock::now().time_since_epoch().count();
        for (int attempt = 0; path_.empty(); ++attempt) {
            fs::path candidate =
                fs::temp_directory_path() / utf8("tavrel-" + what + "-" + std::to_string(process) + "-" +
                                                 std::to_string(clock) + "-" + std::to_string(attempt));
            if (fs::create_directory(candidate)) path_ = candidate;
        }
    }
    ~Dir() {
        std::error_code ignored;
        // Read-only files come out on Windows only once writable again.
        for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    const fs::path& path() const { return path_; }
    // A name in the directory, as UTF-8 text with the platform's separator.
    std::string operator/(const std::string& name) const { return utf8(path_ / utf8(name)); }

    std::set<std::string> names() const { return namesIn(utf8(path_)); }

private:
    fs::path path_;
};

inline std::vector<uint8_t> readBytes(const std::string& name) {
    std::ifstream in(utf8(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(utf8(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
inline std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace scratch
