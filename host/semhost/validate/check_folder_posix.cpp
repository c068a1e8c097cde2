/*
 * Enters the folder first and points TMPDIR at it only then, so a failed chdir leaves the
 * environment as it was.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/semhost/validate/check_folder.h"

namespace semhost::validate {

std::string enterCheckFolder(const std::string& path) {
    if (chdir(path.c_str()) != 0) return "cannot enter its folder " + path + ": " + std::strerror(errno);
    setenv("TMPDIR", path.c_str(), 1);
    return "";
}

}  // namespace semhost::validate
