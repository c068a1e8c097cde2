#include "host/semhost/run/batch.h"
#include "host/text/path_names.h"

namespace semhost {

// In the directory's own spelling: one written with '/' goes on with '/'.
std::string outputIn(const std::string& directory, const std::string& name) {
    if (fileNameStart(directory) == directory.size()) return directory + name;  // it ends in a separator
    return directory + (directory.find('/') == std::string::npos ? "\\" : "/") + name;
}

// Names that differ only in case name one file.
std::string outputKey(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

}  // namespace semhost
