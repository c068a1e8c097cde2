// Inside files.cpp: what each platform provides to it, files_posix.cpp and
// files_win32.cpp, one open file and the calls on names. files.cpp holds
// what they share: the plan, the temporary files, the write and rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/text/path_names.h"

namespace semhost::files {

[[noreturn]] inline void fail(const std::string& name, const std::string& reason) {
    throw Failure(name + ": " + reason);
}

// "a/b/" of "a/b/c.mid", "" of a bare name.
inline std::string directoryOf(const std::string& path) { return path.substr(0, fileNameStart(path)); }

// Files smaller than this are read: mapping and unmapping them costs more.
constexpr uint64_t smallestMapped = 65536;

// What a path names when it is about to be written.
struct Found {
    enum Kind { missing, regular, directory, other } kind = missing;
    bool readOnly = false;
    std::string notWritable;  // why it cannot be opened for writing, when it cannot
    // Which file it is: device and inode; on Windows volume and file index.
    uint64_t device = 0, index = 0;
    // What a file that replaces it takes over: mode, owner and group; on
    // Windows the attributes, in mode.
    uint32_t mode = 0, owner = 0, group = 0;
};

// One open file: a descriptor, or on Windows a handle; -1 for none (which
// is also INVALID_HANDLE_VALUE).
class File {
public:
    File() = default;
    explicit File(intptr_t handle) : handle_(handle) {}
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    bool valid() const { return handle_ != -1; }
    intptr_t handle() const { return handle_; }

    bool readAll(std::vector<uint8_t>& bytes);
    bool writeAll(const uint8_t* bytes, std::size_t size);
    bool writeAll(const std::vector<uint8_t>& bytes) { return writeAll(bytes.data(), bytes.size()); }
    bool writeAll(const OutputFile::Content& content);  // gathered: a few writes, not one a piece
    bool flush();
    bool close();

private:
    intptr_t handle_ = -1;
};

// The last system error, in words.
std::string lastError();

File openForReading(const std::string& path);  // a directory too, to be named as one
File openForWriting(const std::string& path, bool alsoRead);
// Private (restricted) while it waits for the mode of the file it replaces.
File createNew(const std::string& path, bool restricted);
bool alreadyExists();  // the last create failed because the name was taken
void removeFile(const std::string& path);
int processId();
bool isDirectory(const File& file);
bool processAlive(int pid);
std::vector<std::string> namesIn(const std::string& directory);

// The name at the end of path's links, so that the new file replaces what
// they lead to and the links stay links.
std::string followLinks(const std::string& path);
Found inspect(const std::string& name, const std::string& path);
bool sameFile(const Found& a, const Found& b);
std::string identityText(const Found& found);  // see fileIdentity
bool keepOwnerAndMode(File& file, const Found& old);
bool renameOver(const std::string& from, const std::string& to, bool replacing);
bool createDirectory(const std::string& path);
void syncDirectory(const std::string& path);  // the directory holding path
void syncNames(const std::string& directory);

// A file without a name in directory, which a kill leaves nothing of; an
// invalid one where the system has none. giveName links it in.
File createUnnamed(const std::string& directory, bool restricted);
bool giveName(const File& file, const std::string& path);

// The whole of a file that has a size in memory, read only as it is touched;
// null for anything else, or where the address space has no room.
const uint8_t* mapWhole(const File& file, std::size_t& size);
void unmap(const uint8_t* data, std::size_t size);

}  // namespace semhost::files
