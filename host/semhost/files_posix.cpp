// Files natively: descriptors, and Linux's calls on names.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "host/semhost/files_platform.h"

namespace semhost::files {

std::string lastError() { return std::strerror(errno); }

namespace {

int descriptorOf(const File& file) { return static_cast<int>(file.handle()); }

}  // namespace

bool File::readAll(std::vector<uint8_t>& bytes) {
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t count = ::read(descriptorOf(*this), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) return true;
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
}

bool File::writeAll(const uint8_t* bytes, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t count = ::write(descriptorOf(*this), bytes + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool File::flush() { return fsync(descriptorOf(*this)) == 0; }

bool File::close() {
    if (!valid()) return true;
    const bool closed = ::close(descriptorOf(*this)) == 0;
    handle_ = -1;
    return closed;
}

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
    return fstat(descriptorOf(file), &status) == 0 && S_ISDIR(status.st_mode);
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
    found.index = status.st_ino;
    found.mode = status.st_mode;
    found.owner = status.st_uid;
    found.group = status.st_gid;
    if (found.kind == Found::regular && !found.readOnly && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        found.notWritable = lastError();
    return found;
}

bool sameFile(const Found& a, const Found& b) {
    return a.kind != Found::missing && b.kind != Found::missing && a.device == b.device && a.index == b.index;
}

// The old file's owner where this user may give it (root, or a group of
// its own), and its mode; a file this user cannot give away becomes its
// own, as with any tool that writes a new file, and loses the set-id bits.
bool keepOwnerAndMode(File& file, const Found& old) {
    struct stat status;
    if (fstat(descriptorOf(file), &status) != 0) return false;
    mode_t mode = static_cast<mode_t>(old.mode & 07777);
    if ((status.st_uid != old.owner || status.st_gid != old.group) &&
        fchown(descriptorOf(file), static_cast<uid_t>(old.owner), static_cast<gid_t>(old.group)) != 0) {
        mode &= ~mode_t(S_ISUID);
        if (fchown(descriptorOf(file), static_cast<uid_t>(-1), static_cast<gid_t>(old.group)) != 0)
            mode &= ~mode_t(S_ISGID);
    }
    return fchmod(descriptorOf(file), mode) == 0;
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
    return File(::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                       restricted ? 0600 : 0666));
}

// Links an unnamed file into place; false when the name is taken or the
// system cannot.
bool giveName(const File& file, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(descriptorOf(file));
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST && linkat(descriptorOf(file), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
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

const uint8_t* mapWhole(const File& file, std::size_t& size) {
    struct stat status;
    if (fstat(descriptorOf(file), &status) != 0 || !S_ISREG(status.st_mode) ||
        uint64_t(status.st_size) < smallestMapped || uint64_t(status.st_size) > SIZE_MAX)
        return nullptr;
    void* view = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, descriptorOf(file), 0);
    if (view == MAP_FAILED) return nullptr;
    size = static_cast<std::size_t>(status.st_size);
    return static_cast<const uint8_t*>(view);
}
void unmap(const uint8_t* data, std::size_t size) { munmap(const_cast<uint8_t*>(data), size); }

std::string identityText(const Found& found) {
    return std::to_string(found.device) + ":" + std::to_string(found.index);
}

bool createDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

}  // namespace semhost::files
