/*
 * Makes a folder with a random name, lists what was left in it and removes it at the end of the
 * object's life. path_ ties these together: it is set only after the folder was created, and while
 * it is empty the listing is empty and the destructor removes nothing. leftFilesText puts such a
 * listing into words.
 */
#include "host/semhost/validate/check_folder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

namespace semhost::validate {

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) {
    const auto text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

CheckFolder::CheckFolder() {
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (error) return;
    std::random_device source;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "semhost-check-%08x", unsigned(source()));
        const fs::path folder = temporary / name;
        // create_directory answers false without an error when the folder already exists, so one
        // that was there before is never taken over and later removed; another name is drawn
        // instead, up to 16 in all.
        if (fs::create_directory(folder, error) && !error) {
            const auto text = folder.u8string();
            path_.assign(text.begin(), text.end());
            return;
        }
    }
}

CheckFolder::~CheckFolder() {
    if (path_.empty()) return;
    std::error_code error;
    fs::remove_all(fs::u8path(path_), error);
}

std::vector<std::string> CheckFolder::contents() const {
    std::vector<std::string> names;
    if (path_.empty()) return names;
    std::error_code error;
    const fs::path root = fs::u8path(path_);
    // An error on the way ends the walk, and the names found so far are still returned.
    for (fs::recursive_directory_iterator entry(root, fs::directory_options::skip_permission_denied, error), end;
         !error && entry != end; entry.increment(error)) {
        std::error_code kind;
        // is_directory follows links, so a link to a folder is ruled out here and gets no "/"; the
        // iterator does not descend into it either.
        const bool folder = entry->is_directory(kind) && !entry->is_symlink(kind);
        names.push_back(utf8(entry->path().lexically_relative(root)) + (folder ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string leftFilesText(const std::vector<std::string>& contents) {
    if (contents.empty()) return "";
    std::string text = "left " + std::to_string(contents.size()) + (contents.size() == 1 ? " file" : " files") +
                       " in its own folder: ";
    const size_t shown = std::min<size_t>(contents.size(), 5);
    for (size_t i = 0; i < shown; ++i) text += (i ? ", " : "") + contents[i];
    // With 7 names, five are listed and " and 2 more" follows.
    if (contents.size() > shown) text += " and " + std::to_string(contents.size() - shown) + " more";
    return text;
}

std::string absolutePath(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(fs::u8path(path), error);
    if (error) return path;
    const auto text = absolute.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace semhost::validate
