// The files a command reads and writes, named as the user gave them (UTF-8;
// on Windows through the wide-character calls), "-" for standard input or
// output. Every failure is a Failure "NAME: reason".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace semhost {

// The whole of INPUT: a file, a device or pipe read to its end, or standard
// input for "-".
std::vector<uint8_t> readInput(const std::string& path);

// OUTPUT, written whole or not at all: what was there before survives any
// error. open() checks that it may be written; commit() writes it:
// - "-" is standard output;
// - a symbolic link is followed; its target is what gets written;
// - a device or FIFO is written directly;
// - a new file is created, an existing one replaced by a file written and
//   flushed beside it, renamed over it, with the old one's mode and owner;
// - a file with more than one name, or whose owner could not be kept, is
//   written in place, so every name shows the new content: its old content is
//   first saved beside it and written back if the write fails (and left
//   there, named in the error, if even that fails).
// Refused: a directory, a read-only file, and the file modulePath names (the
// same file by any name: device and inode, volume and file index on
// Windows). INPUT may be OUTPUT: it has been read whole before commit().
class OutputFile {
public:
    // modulePath: the module library of the run, "" for none.
    static OutputFile open(const std::string& path, const std::string& modulePath);

    // Checks again, as the file may have changed since open(), then writes.
    void commit(const std::vector<uint8_t>& bytes) const;

    const std::string& path() const { return path_; }

private:
    OutputFile(std::string path, std::string modulePath) : path_(std::move(path)), modulePath_(std::move(modulePath)) {}
    std::string path_, modulePath_;
};

// Makes the directory unless it is there already; a Failure naming it when
// it cannot be made or the name is something else.
void makeDirectory(const std::string& path);

// The last part of a path: "c.mid" of "a/b/c.mid" (and of "a\\b\\c.mid" on Windows).
std::string fileNameOf(const std::string& path);

// Whether standard error is a terminal, where a progress line may be redrawn.
bool standardErrorIsTerminal();

// The program's arguments in UTF-8. On Windows the narrow argv holds only
// what the ANSI code page can say, so they are taken again from the wide
// command line, and the console shows UTF-8 for as long as this lives.
// Elsewhere argc and argv stay as they are.
class Utf8CommandLine {
public:
    Utf8CommandLine(int& argc, char**& argv);
    ~Utf8CommandLine();
    Utf8CommandLine(const Utf8CommandLine&) = delete;
    Utf8CommandLine& operator=(const Utf8CommandLine&) = delete;

private:
#ifdef _WIN32
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
    unsigned consoleOutputCodePage_ = 0;
#endif
};

}  // namespace semhost
