// The files a command reads and writes, named as the user gave them (UTF-8;
// on Windows through the wide-character calls), "-" for standard input or
// output. Every failure is a Failure "NAME: reason".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace semhost {

// "-" stands for standard input where a file is read and for standard output
// where one is written; messages and reports name it so.
bool isStandardStream(const std::string& path);
std::string inputName(const std::string& path);   // "standard input" for "-"
std::string outputName(const std::string& path);  // "standard output" for "-"

// The whole of INPUT: a file, a device or pipe read to its end, or standard
// input for "-".
std::vector<uint8_t> readInput(const std::string& path);

// The bytes of an input, held or mapped: a regular file is mapped, so that
// only what is read of it is loaded (an error at byte N costs about N
// bytes), anything else read whole. Move-only.
class InputBytes {
public:
    InputBytes(std::vector<uint8_t> bytes = {}) : held_(std::move(bytes)) {}
    InputBytes(InputBytes&& other) noexcept;
    InputBytes& operator=(InputBytes&&) = delete;
    ~InputBytes();

    const uint8_t* data() const { return mapped_ ? mapped_ : held_.data(); }
    std::size_t size() const { return mapped_ ? mappedSize_ : held_.size(); }

private:
    friend InputBytes readInputBytes(const std::string& path, bool mayMap);
    std::vector<uint8_t> held_;
    const uint8_t* mapped_ = nullptr;
    std::size_t mappedSize_ = 0;
};

// As readInput, mapping a regular file when mayMap (Windows cannot replace a
// file while it is mapped: INPUT that is also OUTPUT is read whole).
InputBytes readInputBytes(const std::string& path, bool mayMap = true);

// OUTPUT, written whole or not at all: what was there before survives any
// error, and any kill. open() checks that it may be written; commit() writes it:
// - "-" is standard output;
// - a symbolic link is followed; its target is what gets written;
// - a device or FIFO is written directly;
// - a file is written as a new one beside it and put in its place: an
//   unnamed file (O_TMPFILE) linked in where the system has them, so that a
//   kill leaves nothing, else one named .semhost-PID-N.tmp, which a later
//   write into the directory removes once its process is gone. A file it
//   replaces gives it its mode and, where this user may, its owner, and is
//   only replaced once the new content is on disk; a file with several
//   names is replaced under this one, and the others keep the old content.
// Refused: a directory, a read-only file, and the file modulePath names (the
// same file by any name: device and inode, volume and file index on
// Windows). INPUT may be OUTPUT: it has been read whole before commit().
class OutputFile {
public:
    // When a new file (one that replaces nothing) and its name reach the
    // disk: at once, or only with syncWrittenFiles, once for a whole batch.
    // A file that replaces another is on disk before it does, either way.
    enum class Sync { each, later };

    // modulePath: the module library of the run, "" for none.
    static OutputFile open(const std::string& path, const std::string& modulePath, Sync sync = Sync::each);

    // Checks again, as the file may have changed since open(), then writes.
    void commit(const std::vector<uint8_t>& bytes) const;
    // The same for content handed to a sink piece by piece, so that it need
    // not be held whole; false from either is a failed write.
    using Sink = std::function<bool(const uint8_t*, std::size_t)>;
    using Content = std::function<bool(const Sink&)>;
    void commit(const Content& content) const;

    const std::string& path() const { return path_; }

private:
    OutputFile(std::string path, std::string modulePath, Sync sync)
        : path_(std::move(path)), modulePath_(std::move(modulePath)), sync_(sync) {}
    std::string path_, modulePath_;
    Sync sync_;
};

// Puts on disk the names of what was written with Sync::later into the
// directory, with one sync of the directory; their bytes follow with the
// system's own write-back. A new file can be made again from its input; what
// a batch replaces is on disk before it goes, whatever this does. (On
// Windows, which lets only an administrator flush a volume, the system's own
// write-back does it all.)
void syncWrittenFiles(const std::string& directory);

// Which file a path names, following links, as a text that is the same for
// every name of one file (device and inode; volume and file index on
// Windows); empty when nothing is there.
std::string fileIdentity(const std::string& path);

// Makes the directory unless it is there already; a Failure naming it when
// it cannot be made or the name is something else.
void makeDirectory(const std::string& path);

// The last part of a path: "c.mid" of "a/b/c.mid" (and of "a\\b\\c.mid" on Windows).
std::string fileNameOf(const std::string& path);

}  // namespace semhost
