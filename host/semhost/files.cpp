#include "host/semhost/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/semhost/failure.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace semhost {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string errnoText(int code) { return std::strerror(code); }

int openNew(const std::string& path) {
#ifdef _WIN32
    return _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
#endif
}

int processId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

bool renameOver(const std::string& from, const std::string& to, std::string& reason) {
#ifdef _WIN32
    // rename() refuses an existing target on Windows.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    const DWORD code = GetLastError();
    reason = code == ERROR_ACCESS_DENIED ? "access denied" : "cannot replace (error " + std::to_string(code) + ")";
    return false;
#else
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    reason = errnoText(errno);
    return false;
#endif
}

}  // namespace

std::vector<uint8_t> readWholeFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw Failure(path + ": " + errnoText(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        const std::size_t count = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + count);
        if (count < sizeof chunk) break;
    }
    if (std::ferror(file.get())) throw Failure(path + ": " + errnoText(errno ? errno : EIO));
    return bytes;
}

void replaceFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string temporary;
    int descriptor = -1;
    for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
        temporary = path + ".semhost-" + std::to_string(processId()) + "-" + std::to_string(attempt) + ".tmp";
        descriptor = openNew(temporary);
        if (descriptor < 0 && errno != EEXIST) break;
    }
    if (descriptor < 0) throw Failure(path + ": cannot create a file beside it: " + errnoText(errno));

#ifdef _WIN32
    std::unique_ptr<std::FILE, FileCloser> file(_fdopen(descriptor, "wb"));
#else
    std::unique_ptr<std::FILE, FileCloser> file(fdopen(descriptor, "wb"));
#endif
    if (!file) {
        const int code = errno;
#ifdef _WIN32
        _close(descriptor);
#else
        close(descriptor);
#endif
        std::remove(temporary.c_str());
        throw Failure(path + ": " + errnoText(code));
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    const int writeError = errno;
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) {
        std::remove(temporary.c_str());
        throw Failure(path + ": cannot write: " + errnoText(written ? errno : writeError));
    }
    std::string reason;
    if (!renameOver(temporary, path, reason)) {
        std::remove(temporary.c_str());
        throw Failure(path + ": " + reason);
    }
}

}  // namespace semhost
