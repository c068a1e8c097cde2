#include "host/semhost/run/batch.h"
#include "host/text/path_names.h"

namespace semhost {

std::string outputIn(const std::string& directory, const std::string& name) {
    if (fileNameStart(directory) == directory.size()) return directory + name;  // it ends in a separator
    return directory + "/" + name;
}

std::string outputKey(std::string name) { return name; }

}  // namespace semhost
