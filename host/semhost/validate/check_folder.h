// Each check's process starts in an empty folder of its own, which is also
// its folder for temporary files: whatever a module writes there, a file it
// persists its state in across loads say, is left for the runner to name
// once the check has ended, and is then removed.
#pragma once

#include <string>
#include <vector>

namespace semhost::validate {

class CheckFolder {
public:
    // A new empty folder in the system's folder for temporary files; no path
    // when none could be made (the check then runs where semhost runs).
    CheckFolder();
    ~CheckFolder();  // removes it and all it holds
    CheckFolder(const CheckFolder&) = delete;
    CheckFolder& operator=(const CheckFolder&) = delete;

    // UTF-8; empty when there is no folder.
    const std::string& path() const { return path_; }
    // What is in it now, each relative to it, with "/" between names and
    // after a folder's name; sorted.
    std::vector<std::string> contents() const;

private:
    std::string path_;
};

// "left 2 files in its own folder: a.txt, cache/", or empty for none.
std::string leftFilesText(const std::vector<std::string>& contents);

// In the check's own process: makes the folder its current directory and
// its folder for temporary files (process-wide, before the library loads).
// Answers why it could not, or empty.
std::string enterCheckFolder(const std::string& path);

// The path made absolute against the current directory, UTF-8.
std::string absolutePath(const std::string& path);

}  // namespace semhost::validate
