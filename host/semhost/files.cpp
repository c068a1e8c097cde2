#include "host/semhost/files.h"
#include "host/semhost/standard_output.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "host/semhost/failure.h"
#include "host/text/path_names.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "host/text/windows_text.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#endif

namespace semhost {

namespace {

[[noreturn]] void fail(const std::string& name, const std::string& reason) { throw Failure(name + ": " + reason); }

// What a path names when it is about to be written.
struct Found {
    enum Kind { missing, regular, directory, other } kind = missing;
    bool readOnly = false;
    std::string notWritable;  // why it cannot be opened for writing, when it cannot
#ifdef _WIN32
    DWORD volume = 0, indexHigh = 0, indexLow = 0, attributes = 0;
#else
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
#endif
};

// A song comes as many short runs of bytes (the header, each track's head,
// body and end); gathered here they cost a few writes instead of one each.
template <class File>
bool writeGathered(File& file, const OutputFile::Content& content) {
    std::array<uint8_t, 65536> buffer;
    std::size_t used = 0;
    const bool produced = content([&](const uint8_t* bytes, std::size_t size) {
        if (used + size > buffer.size()) {
            if (!file.writeAll(buffer.data(), used)) return false;
            used = 0;
        }
        if (size > buffer.size()) return file.writeAll(bytes, size);
        std::memcpy(buffer.data() + used, bytes, size);
        used += size;
        return true;
    });
    return produced && file.writeAll(buffer.data(), used);
}

// Files smaller than this are read: mapping and unmapping them costs more.
constexpr uint64_t smallestMapped = 65536;

// "a/b/" of "a/b/c.mid", "" of a bare name.
std::string directoryOf(const std::string& path) { return path.substr(0, fileNameStart(path)); }

// ---- The platform: one open file, and the calls on names ------------------

#ifdef _WIN32

std::string lastError() { return systemErrorText(GetLastError()); }

class File {
public:
    File() = default;
    explicit File(HANDLE handle) : handle_(handle) {}
    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
    File& operator=(File&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~File() { close(); }

    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }

    bool readAll(std::vector<uint8_t>& bytes) {
        uint8_t chunk[65536];
        for (;;) {
            DWORD count = 0;
            if (!ReadFile(handle_, chunk, sizeof chunk, &count, nullptr))
                return GetLastError() == ERROR_BROKEN_PIPE;  // a pipe's writer has gone: its end
            if (count == 0) return true;
            bytes.insert(bytes.end(), chunk, chunk + count);
        }
    }
    bool writeAll(const uint8_t* bytes, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 20));
            DWORD count = 0;
            if (!WriteFile(handle_, bytes + done, step, &count, nullptr)) return false;
            done += count;
        }
        return true;
    }
    bool writeAll(const std::vector<uint8_t>& bytes) { return writeAll(bytes.data(), bytes.size()); }
    bool writeAll(const OutputFile::Content& content) { return writeGathered(*this, content); }
    bool flush() { return FlushFileBuffers(handle_) != 0; }
    bool close() {
        if (!valid()) return true;
        const bool closed = CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

File openFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return File(CreateFileW(widePath(path).c_str(), access, shareAll, nullptr, disposition, flags, nullptr));
}

bool isDirectory(const File& file) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileType(file.handle()) == FILE_TYPE_DISK && GetFileInformationByHandle(file.handle(), &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

File openForReading(const std::string& path) {
    // Backup semantics let a directory open, so that it can be named as one.
    return openFile(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}
File openForWriting(const std::string& path, bool alsoRead) {
    return openFile(path, GENERIC_WRITE | (alsoRead ? GENERIC_READ : 0), OPEN_EXISTING);
}
File createNew(const std::string& path, bool) { return openFile(path, GENERIC_WRITE, CREATE_NEW); }
bool alreadyExists() { return GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS; }
void removeFile(const std::string& path) { DeleteFileW(widePath(path).c_str()); }
int processId() { return static_cast<int>(GetCurrentProcessId()); }

// The file a link (a reparse point) ends at, so that the new file is renamed
// over it and the link stays a link; the name itself for anything else.
std::string followLinks(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
    File file = openFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!file.valid()) return path;  // dangling: the name is all there is
    wchar_t final[32768];
    const DWORD length = GetFinalPathNameByHandleW(file.handle(), final, 32768, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= 32768) return path;
    std::wstring wide(final, length);
    if (wide.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        wide = L"\\\\" + wide.substr(8);
    else if (wide.compare(0, 4, L"\\\\?\\") == 0)
        wide = wide.substr(4);
    return utf8Text(wide.c_str());
}

Found inspect(const std::string& name, const std::string& path) {
    Found found;
    File file = openFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!file.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return found;
        fail(name, systemErrorText(code));
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file.handle()) != FILE_TYPE_DISK) {
        found.kind = Found::other;
    } else if (!GetFileInformationByHandle(file.handle(), &information)) {
        fail(name, lastError());
    } else {
        const DWORD attributes = information.dwFileAttributes;
        found.kind = attributes & FILE_ATTRIBUTE_DIRECTORY ? Found::directory : Found::regular;
        found.readOnly = attributes & FILE_ATTRIBUTE_READONLY;
        found.attributes = attributes;
        found.volume = information.dwVolumeSerialNumber;
        found.indexHigh = information.nFileIndexHigh;
        found.indexLow = information.nFileIndexLow;
    }
    file.close();
    if (found.kind == Found::regular && !found.readOnly && !openForWriting(path, false).valid())
        found.notWritable = lastError();
    return found;
}

bool sameFile(const Found& a, const Found& b) {
    return a.kind != Found::missing && b.kind != Found::missing && a.volume == b.volume && a.indexHigh == b.indexHigh &&
           a.indexLow == b.indexLow;
}

// ReplaceFileW keeps the access rights of the file it replaces; its
// attributes are set here too, as not every implementation carries them over.
bool keepOwnerAndMode(File& file, const Found& old) {
    FILE_BASIC_INFO basic{};  // times of zero stay as they are
    basic.FileAttributes = old.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(file.handle(), FileBasicInfo, &basic, sizeof basic);
    return true;
}

// Wine's ReplaceFileW finds the directory only in a full path with backslashes.
std::wstring fullPath(const std::string& path) {
    const std::wstring wide = widePath(path);
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = size ? GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) : 0;
    if (length == 0 || length >= size) return wide;
    full.resize(length);
    return full;
}

bool renameOver(const std::string& from, const std::string& to, bool replacing) {
    const std::wstring source = fullPath(from), target = fullPath(to);
    if (replacing)
        return ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                            nullptr) != 0;
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void syncDirectory(const std::string&) {}  // MOVEFILE_WRITE_THROUGH and ReplaceFileW see to it
void syncNames(const std::string&) {}      // the system's own write-back: only an administrator may flush a volume

// Windows has no unnamed files to give a name later.
File createUnnamed(const std::string&, bool) { return File(); }
bool giveName(const File&, const std::string&) { return false; }

bool processAlive(int pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(widePath(directory + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do names.push_back(utf8Text(found.cFileName));
    while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

void binaryMode(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

// The whole of a file that has a size in memory, read only as it is touched;
// null for anything else, or where the address space has no room.
const uint8_t* mapWhole(const File& file, std::size_t& size) {
    LARGE_INTEGER length;
    if (GetFileType(file.handle()) != FILE_TYPE_DISK || !GetFileSizeEx(file.handle(), &length) ||
        uint64_t(length.QuadPart) < smallestMapped || uint64_t(length.QuadPart) > SIZE_MAX)
        return nullptr;
    HANDLE mapping = CreateFileMappingW(file.handle(), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) return nullptr;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);  // the view keeps it
    size = static_cast<std::size_t>(length.QuadPart);
    return static_cast<const uint8_t*>(view);
}
void unmap(const uint8_t* data, std::size_t) { UnmapViewOfFile(data); }

#else

std::string lastError() { return std::strerror(errno); }

class File {
public:
    File() = default;
    explicit File(int descriptor) : descriptor_(descriptor) {}
    File(File&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
    File& operator=(File&& other) noexcept {
        std::swap(descriptor_, other.descriptor_);
        return *this;
    }
    ~File() { close(); }

    bool valid() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }

    bool readAll(std::vector<uint8_t>& bytes) {
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t count = ::read(descriptor_, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) return false;
            if (count == 0) return true;
            bytes.insert(bytes.end(), chunk, chunk + count);
        }
    }
    bool writeAll(const uint8_t* bytes, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t count = ::write(descriptor_, bytes + done, size - done);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }
    bool writeAll(const std::vector<uint8_t>& bytes) { return writeAll(bytes.data(), bytes.size()); }
    bool writeAll(const OutputFile::Content& content) { return writeGathered(*this, content); }
    bool flush() { return fsync(descriptor_) == 0; }
    bool close() {
        if (!valid()) return true;
        const bool closed = ::close(descriptor_) == 0;
        descriptor_ = -1;
        return closed;
    }

private:
    int descriptor_ = -1;
};

File openForReading(const std::string& path) { return File(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
File openForWriting(const std::string& path, bool alsoRead) {
    return File(::open(path.c_str(), (alsoRead ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NOCTTY));
}
// Private while it waits for the mode of the file it replaces; else the mode
// of any new file, 0666 less the umask.
File createNew(const std::string& path, bool restricted) {
    return File(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, restricted ? 0600 : 0666));
}
bool alreadyExists() { return errno == EEXIST; }
void removeFile(const std::string& path) { ::unlink(path.c_str()); }
int processId() { return static_cast<int>(getpid()); }

bool isDirectory(const File& file) {
    struct stat status;
    return fstat(file.descriptor(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The file a chain of symbolic links ends at, existing or not: that is the
// name to write and rename over, so that the links stay links.
std::string followLinks(const std::string& path) {
    std::string at = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status;
        if (lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return at;
        std::vector<char> target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
        const ssize_t length = readlink(at.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) fail(path, lastError());
        const std::string next(target.data(), static_cast<std::size_t>(length));
        at = next[0] == '/' ? next : directoryOf(at) + next;
    }
    fail(path, std::strerror(ELOOP));
}

Found inspect(const std::string& name, const std::string& path) {
    Found found;
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return found;
        fail(name, lastError());
    }
    found.kind = S_ISREG(status.st_mode) ? Found::regular : S_ISDIR(status.st_mode) ? Found::directory : Found::other;
    // Root may write anything; a file that nobody may write is still read-only.
    found.readOnly = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    found.device = status.st_dev;
    found.inode = status.st_ino;
    found.mode = status.st_mode;
    found.owner = status.st_uid;
    found.group = status.st_gid;
    if (found.kind == Found::regular && !found.readOnly && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        found.notWritable = lastError();
    return found;
}

bool sameFile(const Found& a, const Found& b) {
    return a.kind != Found::missing && b.kind != Found::missing && a.device == b.device && a.inode == b.inode;
}

// The old file's owner where this user may give it (root, or a group of
// its own), and its mode; a file this user cannot give away becomes its
// own, as with any tool that writes a new file, and loses the set-id bits.
bool keepOwnerAndMode(File& file, const Found& old) {
    struct stat status;
    if (fstat(file.descriptor(), &status) != 0) return false;
    mode_t mode = old.mode & 07777;
    if ((status.st_uid != old.owner || status.st_gid != old.group) &&
        fchown(file.descriptor(), old.owner, old.group) != 0) {
        mode &= ~mode_t(S_ISUID);
        if (fchown(file.descriptor(), static_cast<uid_t>(-1), old.group) != 0) mode &= ~mode_t(S_ISGID);
    }
    return fchmod(file.descriptor(), mode) == 0;
}

bool renameOver(const std::string& from, const std::string& to, bool) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

File openDirectory(const std::string& directory) {
    return File(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The rename itself outlives a crash only once the directory is on disk.
void syncDirectory(const std::string& path) {
    File file = openDirectory(directoryOf(path));
    if (file.valid()) file.flush();
}

// The names of a batch's new files, in one call rather than one per file.
void syncNames(const std::string& directory) {
    File file = openDirectory(directory);
    if (file.valid()) file.flush();
}

// A file without a name in the directory, which a kill leaves nothing of;
// invalid where the file system offers none.
File createUnnamed(const std::string& directory, bool restricted) {
#ifdef O_TMPFILE
    return File(::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                       restricted ? 0600 : 0666));
#else
    (void)directory, (void)restricted;
    return File();
#endif
}

// Links an unnamed file into place; false when the name is taken or the
// system cannot.
bool giveName(const File& file, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.descriptor());
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
#ifdef AT_EMPTY_PATH
    if (errno != EEXIST && linkat(file.descriptor(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
#endif
    return false;
}

bool processAlive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory.empty() ? "." : directory.c_str());
    if (!listing) return names;
    while (const dirent* entry = readdir(listing)) names.push_back(entry->d_name);
    closedir(listing);
    return names;
}

void binaryMode(std::FILE*) {}

const uint8_t* mapWhole(const File& file, std::size_t& size) {
    struct stat status;
    if (fstat(file.descriptor(), &status) != 0 || !S_ISREG(status.st_mode) ||
        uint64_t(status.st_size) < smallestMapped || uint64_t(status.st_size) > SIZE_MAX)
        return nullptr;
    void* view = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
    if (view == MAP_FAILED) return nullptr;
    size = static_cast<std::size_t>(status.st_size);
    return static_cast<const uint8_t*>(view);
}
void unmap(const uint8_t* data, std::size_t size) { munmap(const_cast<uint8_t*>(data), size); }

#endif

// ---- What the platforms share ---------------------------------------------

const char* const temporaryPrefix = ".semhost-";
const char* const temporaryEnding = ".tmp";

std::string temporaryName(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return directoryOf(target) + temporaryPrefix + std::to_string(processId()) + "-" + std::to_string(counter++) +
           temporaryEnding;
}

// A new file in the target's directory, so that a rename cannot cross file
// systems. Numbered across the process, so that the songs of a batch written
// at once into one directory do not contend for the same names.
File createBeside(const std::string& name, const std::string& target, bool restricted, std::string& created) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        created = temporaryName(target);
        File file = createNew(created, restricted);
        if (file.valid()) return file;
        if (!alreadyExists()) break;
    }
    fail(name, "cannot create a file beside it: " + lastError());
}

// The pid of a file named as createBeside names them, or 0.
int ownerOfTemporary(const std::string& name) {
    const std::size_t prefix = std::strlen(temporaryPrefix), ending = std::strlen(temporaryEnding);
    if (name.size() <= prefix + ending || name.compare(0, prefix, temporaryPrefix) != 0 ||
        name.compare(name.size() - ending, ending, temporaryEnding) != 0)
        return 0;
    const std::string middle = name.substr(prefix, name.size() - prefix - ending);
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 9 || dash + 1 == middle.size() ||
        middle.find_first_not_of("0123456789-") != std::string::npos || middle.find('-', dash + 1) != std::string::npos)
        return 0;
    return std::stoi(middle.substr(0, dash));
}

// What a run killed between writing and renaming left in the directory: the
// files of this program's naming whose process is gone. Once per directory
// and process.
void removeStaleTemporaries(const std::string& target) {
    static std::mutex mutex;
    static std::set<std::string> cleaned;
    const std::string directory = directoryOf(target);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!cleaned.insert(directory).second) return;
    }
    for (const std::string& name : namesIn(directory)) {
        const int pid = ownerOfTemporary(name);
        if (pid > 0 && pid != processId() && !processAlive(pid)) removeFile(directory + name);
    }
}

// Removes a file unless told it is wanted.
class Scratch {
public:
    explicit Scratch(std::string path) : path_(std::move(path)) {}
    ~Scratch() {
        if (!path_.empty()) removeFile(path_);
    }
    void keep() { path_.clear(); }
    void watch(std::string path) { path_ = std::move(path); }

private:
    std::string path_;
};

void writeStandardOutput(const OutputFile::Content& content) {
    binaryMode(stdout);
    const bool written =
        content([](const uint8_t* bytes, std::size_t size) { return std::fwrite(bytes, 1, size, stdout) == size; });
    if (!written || std::fflush(stdout) != 0)
        fail(outputName("-"), std::string("cannot write: ") + std::strerror(lastWriteFailure()));
}

void writeDirectly(const std::string& name, const std::string& target, const OutputFile::Content& bytes) {
    File file = openForWriting(target, false);
    if (!file.valid() || !file.writeAll(bytes) || !file.close()) fail(name, "cannot write: " + lastError());
}

// A new file, written whole, then put in the target's place: a file without
// a name where the system has them (a kill leaves nothing), else one named
// as this process's own. What it replaces is only gone once the new one is
// on disk, so that a crash leaves the one or the other; a new file waits
// for the batch's one sync when asked to.
void writeAndRename(const std::string& name, const std::string& target, const Found& old,
                    const OutputFile::Content& bytes, OutputFile::Sync sync) {
    const bool replacing = old.kind != Found::missing;
    removeStaleTemporaries(target);
    std::string temporary;
    File file = createUnnamed(directoryOf(target), replacing);
    const bool unnamed = file.valid();
    if (!unnamed) file = createBeside(name, target, replacing, temporary);
    Scratch scratch(temporary);
    if (replacing && !keepOwnerAndMode(file, old)) fail(name, "cannot give the new file its mode: " + lastError());
    const bool flush = replacing || sync == OutputFile::Sync::each;
    if (!file.writeAll(bytes) || (flush && !file.flush())) fail(name, "cannot write: " + lastError());
    if (unnamed) {
        // Linked under the target's name when that is free; else under one
        // of its own, to be renamed over the old file.
        if (!replacing && giveName(file, target)) {
            file.close();
            if (sync == OutputFile::Sync::each) syncDirectory(target);
            return;
        }
        for (int attempt = 0; temporary.empty() && attempt < 100; ++attempt) {
            const std::string candidate = temporaryName(target);
            if (giveName(file, candidate))
                temporary = candidate;
            else if (!alreadyExists())
                break;
        }
        if (temporary.empty()) fail(name, "cannot create a file beside it: " + lastError());
        scratch.watch(temporary);
    }
    if (!file.close()) fail(name, "cannot write: " + lastError());
    if (!renameOver(temporary, target, replacing)) fail(name, "cannot replace it: " + lastError());
    scratch.keep();
    if (sync == OutputFile::Sync::each) syncDirectory(target);
}

// Where and how OUTPUT gets written, or the reason it may not be.
struct Plan {
    std::string target;
    Found found;
};

bool isModule(const Found& found, const std::string& modulePath) {
    if (found.kind == Found::missing || modulePath.empty() || isStandardStream(modulePath)) return false;
    try {
        return sameFile(found, inspect(modulePath, modulePath));
    } catch (const Failure&) {
        return false;  // a module that cannot be looked at does not load either
    }
}

Plan plan(const std::string& path, const std::string& modulePath) {
    Plan plan{path, inspect(path, path)};
    // A device or FIFO is written under the name given, however reached (a
    // /dev/stdout that is a pipe leads to no file); only a file that will be
    // renamed over needs the name at the end of its links.
    if (plan.found.kind == Found::regular || plan.found.kind == Found::missing) {
        plan.target = followLinks(path);
        if (plan.target != path) plan.found = inspect(path, plan.target);
    }
    const Found& found = plan.found;
    if (found.kind == Found::directory) fail(path, std::strerror(EISDIR));
    // A file to be made needs its folder: better refused now than after the work.
    if (found.kind == Found::missing) {
        const std::string folder = directoryOf(plan.target);
        if (!folder.empty() && inspect(path, folder).kind != Found::directory) fail(path, "its folder does not exist");
    }
    if (isModule(found, modulePath)) fail(path, "is the module library " + quoted(modulePath) + "; not overwritten");
    if (found.readOnly) fail(path, "is read-only; not overwritten");
    if (!found.notWritable.empty()) fail(path, "is not writable: " + found.notWritable);
    return plan;
}

}  // namespace

bool isStandardStream(const std::string& path) { return path == "-"; }

std::string inputName(const std::string& path) { return isStandardStream(path) ? "standard input" : path; }

std::string outputName(const std::string& path) { return isStandardStream(path) ? "standard output" : path; }

std::vector<uint8_t> readInput(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (isStandardStream(path)) {
        binaryMode(stdin);
        uint8_t chunk[65536];
        std::size_t count;
        while ((count = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) bytes.insert(bytes.end(), chunk, chunk + count);
        if (std::ferror(stdin)) fail(inputName(path), lastError());
        return bytes;
    }
    File file = openForReading(path);
    if (!file.valid()) fail(path, lastError());
    if (isDirectory(file)) fail(path, std::strerror(EISDIR));
    if (!file.readAll(bytes)) fail(path, lastError());
    return bytes;
}

InputBytes::InputBytes(InputBytes&& other) noexcept
    : held_(std::move(other.held_)), mapped_(other.mapped_), mappedSize_(other.mappedSize_) {
    other.mapped_ = nullptr;
}

InputBytes::~InputBytes() {
    if (mapped_) unmap(mapped_, mappedSize_);
}

InputBytes readInputBytes(const std::string& path, bool mayMap) {
    if (isStandardStream(path) || !mayMap) return InputBytes(readInput(path));
    File file = openForReading(path);
    if (!file.valid()) fail(path, lastError());
    if (isDirectory(file)) fail(path, std::strerror(EISDIR));
    InputBytes bytes;
    bytes.mapped_ = mapWhole(file, bytes.mappedSize_);
    if (!bytes.mapped_ && !file.readAll(bytes.held_)) fail(path, lastError());
    return bytes;
}

OutputFile OutputFile::open(const std::string& path, const std::string& modulePath, Sync sync) {
    if (!isStandardStream(path)) plan(path, modulePath);
    return OutputFile(path, modulePath, sync);
}

void OutputFile::commit(const std::vector<uint8_t>& bytes) const {
    commit([&bytes](const Sink& sink) { return sink(bytes.data(), bytes.size()); });
}

void OutputFile::commit(const Content& bytes) const {
    if (isStandardStream(path_)) return writeStandardOutput(bytes);
    const Plan where = plan(path_, modulePath_);
    if (where.found.kind == Found::other) return writeDirectly(path_, where.target, bytes);
    writeAndRename(path_, where.target, where.found, bytes, sync_);
}

void syncWrittenFiles(const std::string& directory) { syncNames(directory); }

std::string fileIdentity(const std::string& path) {
    Found found;
    try {
        found = inspect(path, path);
    } catch (const Failure&) {
        return std::string();  // nothing that can be looked at is the same as anything
    }
    if (found.kind == Found::missing) return std::string();
#ifdef _WIN32
    return std::to_string(found.volume) + ":" + std::to_string(found.indexHigh) + ":" + std::to_string(found.indexLow);
#else
    return std::to_string(found.device) + ":" + std::to_string(found.inode);
#endif
}

void makeDirectory(const std::string& path) {
    const Found found = inspect(path, path);
    if (found.kind == Found::directory) return;
    if (found.kind != Found::missing) fail(path, "is not a directory");
#ifdef _WIN32
    if (!CreateDirectoryW(widePath(path).c_str(), nullptr)) fail(path, "cannot create the directory: " + lastError());
#else
    if (::mkdir(path.c_str(), 0777) != 0) fail(path, "cannot create the directory: " + lastError());
#endif
}

std::string fileNameOf(const std::string& path) { return path.substr(fileNameStart(path)); }

}  // namespace semhost
