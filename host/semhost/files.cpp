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

#include "host/semhost/console.h"
#include "host/semhost/files_platform.h"

namespace semhost {

files::File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
files::File& files::File::operator=(File&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
}
files::File::~File() { close(); }

// A song comes as many short runs of bytes (the header, each track's head,
// body and end); gathered here they cost a few writes instead of one each.
bool files::File::writeAll(const OutputFile::Content& content) {
    std::array<uint8_t, 65536> buffer;
    std::size_t used = 0;
    const bool produced = content([&](const uint8_t* bytes, std::size_t size) {
        if (used + size > buffer.size()) {
            if (!writeAll(buffer.data(), used)) return false;
            used = 0;
        }
        if (size > buffer.size()) return writeAll(bytes, size);
        std::memcpy(buffer.data() + used, bytes, size);
        used += size;
        return true;
    });
    return produced && writeAll(buffer.data(), used);
}

namespace {

using namespace files;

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
    return identityText(found);
}

void makeDirectory(const std::string& path) {
    const Found found = inspect(path, path);
    if (found.kind == Found::directory) return;
    if (found.kind != Found::missing) fail(path, "is not a directory");
    if (!createDirectory(path)) fail(path, "cannot create the directory: " + lastError());
}

std::string fileNameOf(const std::string& path) { return path.substr(fileNameStart(path)); }

}  // namespace semhost
